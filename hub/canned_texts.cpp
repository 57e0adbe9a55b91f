/*
 * Fills each member from one constant text through Connections, which must therefore exist first.
 */
#include "hub/canned_texts.h"

#include "net/connections.h"

namespace tavrino {

CannedTexts::CannedTexts(Connections& connections)
    : lock_line_(connections.share_alone(kLockLine)),
      hub_name_(connections.share_alone(kHubName)),
      welcome_(connections.share_alone(kWelcome)) {}

}  // namespace tavrino
