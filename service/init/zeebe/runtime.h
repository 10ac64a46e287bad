#pragma once
// Process-wide settings of the gateway client's runtime.

namespace service::zeebe {

// Turns off Abseil's lock-order checking, which gRPC's mutexes run on every lock (a graph lookup each
// time): a debugging aid that costs every command and activation. Call once at start-up, before the
// first NewZeebe; later calls do nothing.
void TuneRuntime();

}  // namespace service::zeebe
