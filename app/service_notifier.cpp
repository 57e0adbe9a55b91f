#include "app/service_notifier.h"

#if TAVRINO_SYSTEMD

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrino {

ServiceNotifier::ServiceNotifier() {
  const char* named = std::getenv("NOTIFY_SOCKET");
  if (named == nullptr) return;
  std::string_view name(named);
  // Anything else (too long, or another kind of address) is not ours to use.
  if (name.size() < 2 || name.size() >= sizeof address_.sun_path || (name[0] != '/' && name[0] != '@')) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL and is exactly as long as it is.
  if (name[0] == '@') address_.sun_path[0] = '\0';
  address_length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) close(fd_);
}

void ServiceNotifier::ready() { send("READY=1"); }

void ServiceNotifier::stopping() { send("STOPPING=1\nSTATUS=Closing server..."); }

void ServiceNotifier::status(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  send(message);
}

void ServiceNotifier::send(std::string_view message) {
  if (fd_ < 0) return;
  // Addressed each time, not connected once, so a manager that binds its
  // socket anew is still reached.
  sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
         address_length_);
}

}  // namespace tavrino

#endif
