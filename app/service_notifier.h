#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

namespace tavrino {

// Reports to the service manager that started the hub (systemd's
// NOTIFY_SOCKET, a datagram socket named by a path or, after "@", by an
// abstract name): ready once the hub listens, and the title as the status
// line. The socket is opened once, when the notifier is made, and kept for the
// hub's whole run, so a status still goes out when every other descriptor is
// in use. Started any other way, or built with TAVRINO_SYSTEMD off, it does
// nothing. Send errors are ignored: the hub serves on whether or not anyone
// listens.
class ServiceNotifier {
 public:
#if TAVRINO_SYSTEMD
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  void ready();
  void status(std::string_view text);
  // The hub is shutting down: systemd shows the service as stopping, with
  // this as its last status instead of a count that no longer holds.
  void stopping();

 private:
  void send(std::string_view message);

  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
#else
  void ready() {}
  void status(std::string_view) {}
  void stopping() {}
#endif
};

}  // namespace tavrino
