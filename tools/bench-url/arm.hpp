#pragma once

// One arm of bench_url: Url::parse of an origin, built once with our url module and once with the
// baseline's (arm.cpp).

#include <cstddef>
#include <string>

// Parses the origin; the length of its serialisation, or 0 when it does not parse.
std::size_t ours_parse(const std::string& origin);
std::size_t baseline_parse(const std::string& origin);

// The serialisation, or "(failure)".
std::string ours_href(const std::string& origin);
std::string baseline_href(const std::string& origin);
