#pragma once

// One private CUPS scheduler for a whole test program, started before its first test (and so
// before any of its threads) and stopped after the last. Linking this and calling
// `private_cupsd()` is all a test program needs.

#include <tavrel/test_cups/private_cupsd.h>

namespace tavrel::test {

// The program's scheduler; every test starts from it with the queues the previous test left, so
// a test that depends on the queue list sets it up itself (remove_all_queues first).
test_cups::PrivateCupsd& private_cupsd();

} // namespace tavrel::test
