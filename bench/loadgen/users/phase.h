#pragma once

namespace tavrino::bench {

// What the driving thread asks the workers to do. Logging in goes on in every
// phase; the others start or stop the measured traffic.
enum class Phase : int { kLogin, kChat, kDrain, kRoundTrip, kInfo, kDepart, kStop };

}  // namespace tavrino::bench
