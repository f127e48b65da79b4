#pragma once
// The former name of CapturedLog, for the tests that still use it.

#include "support/captured_log.h"

namespace TestSupport {

using LogCapture = CapturedLog;

}  // namespace TestSupport
