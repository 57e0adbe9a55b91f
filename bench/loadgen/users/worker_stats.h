#pragma once

#include <cstdint>

#include "measure/histogram.h"

namespace tavrino::bench {

// A worker's latency samples; read by the driving thread only after join.
struct WorkerStats {
  Histogram login;     // connect start -> own $Hello
  Histogram chat;      // stamp in the line -> receipt, every receiver
  Histogram pm;        // private message round trip
  Histogram info;      // first $GetINFO sent -> each reply
  Histogram departed;  // departure phase start -> each stayer's last awaited $Quit
  std::int64_t first_chat_ns = 0;  // earliest line stamp this worker sent
};

}  // namespace tavrino::bench
