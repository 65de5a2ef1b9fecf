#include "korvel_shell/restart.hpp"

#include <unistd.h>

#include <cerrno>

#include "impl.hpp"
#include "korvel_base/system_error_text.hpp"
#include "korvel_shell/single_instance.hpp"

namespace korvel_shell {

std::vector<std::string> restart_arguments(const std::vector<std::string>& args,
                                           const std::vector<std::string>& schemes,
                                           const std::vector<std::string>& options_with_value) {
  if (args.empty()) return {};
  const auto links = launch_links(args, schemes, options_with_value);
  std::vector<std::string> out{args.front()};
  std::size_t next_link = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // launch_links keeps the order of `args`, so the links are met one after the other.
    if (next_link < links.size() && args[i] == links[next_link]) {
      ++next_link;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

std::string restart_process(SingleInstance* instance, const std::filesystem::path& executable,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& schemes,
                            const std::vector<std::string>& options_with_value) {
  auto argv_text = restart_arguments(args, schemes, options_with_value);
  if (argv_text.empty()) argv_text.push_back(executable.string());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A later start must not hand its links to a process about to be replaced: it waits in the
  // socket's queue instead, and meets the new process once exec has closed the socket. Were the
  // socket released here, a failed exec would leave this agent running without it and the next
  // link would start a second agent.
  if (instance) instance->pause();
  ::execv(executable.c_str(), argv.data());
  const int err = errno;
  if (instance) instance->resume();
  return "não foi possível iniciar " + executable.string() + ": " +
         korvel_base::system_error_text(err);
}

std::string Shell::restart(const std::filesystem::path& executable) {
  // Held throughout, so that the window's exit cannot release the socket under the restart.
  std::lock_guard lock(impl_->single_instance_mutex);
  return restart_process(impl_->single_instance.get(), executable, impl_->options.args,
                         impl_->context.config.deep_link_schemes,
                         impl_->options.options_with_value);
}

}  // namespace korvel_shell
