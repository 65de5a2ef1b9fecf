#pragma once

#include <string>
#include <vector>

namespace korvel_shell {

// What a later start of the program hands over to the running one.
struct SecondStart {
  std::vector<std::string> args;  // its argv, program path first
  std::string cwd;                // its working folder (empty when it cannot be read)
};

// This process's working folder, or empty when it cannot be read.
std::string current_folder();

}  // namespace korvel_shell
