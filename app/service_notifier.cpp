#include "app/service_notifier.h"

#if TAVRINO_SYSTEMD

#include <systemd/sd-daemon.h>

#include <string>

namespace tavrino {

void ServiceNotifier::ready() { sd_notify(0, "READY=1"); }

void ServiceNotifier::status(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  sd_notify(0, message.c_str());
}

}  // namespace tavrino

#endif
