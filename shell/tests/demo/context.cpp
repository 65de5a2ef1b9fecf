/*
 * Assembles the demo's context from fixed settings, one main window, and the generated files and
 * access data; the flag changes only the content security policy.
 */
#include "demo_context.hpp"

namespace korvel_shell_demo {

korvel_shell::Context demo_context(bool frames_allowed) {
  korvel_shell::Context c;
  c.config.product_name = "Korvel Signing Agent";
  c.config.version = "0.1.3";
  c.config.identifier = "br.com.korvel.shell-demo";
  korvel_shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Korvel \u2014 Assinatura digital";
  main.size = {520, 640};
  // max_size stays unset, so create_window gives GTK no upper size hint.
  main.min_size = korvel_shell::Size{480, 560};
  c.config.windows.push_back(main);
  c.config.content_security_policy = frames_allowed ? kPolicyWithFrames : kPolicy;
  c.config.deep_link_schemes = {"korvel-sign"};
  c.files = embedded_files();
  c.access = access_control();
  return c;
}

}  // namespace korvel_shell_demo
