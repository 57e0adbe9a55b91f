#pragma once

#include <string_view>

namespace tavrino {

// Reports to the service manager that started the hub (systemd's
// NOTIFY_SOCKET): ready once the hub listens, and the title as the status
// line. Started any other way, or built without libsystemd, it does nothing.
// Send errors are ignored: the hub serves on whether or not anyone listens.
class ServiceNotifier {
 public:
#if TAVRINO_SYSTEMD
  void ready();
  void status(std::string_view text);
#else
  void ready() {}
  void status(std::string_view) {}
#endif
};

}  // namespace tavrino
