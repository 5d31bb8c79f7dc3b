#pragma once

// One value at a time under the per-user Run key, HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
// run_key_win32.cpp implements it on Windows; elsewhere run_key_unavailable.cpp fails every change
// and reads every value as absent. Names are UTF-8; errors are the system's text.

#include <tavrel/result/result.h>

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::autostart::run_key {

// Writes `data` (the bytes of a REG_SZ value, its terminating NUL included) as the value `name`,
// replacing a value of that name. The key is created when it is missing.
Result<void> set_string_value(std::string_view name, std::string_view data);

// Deletes the value `name`; a value that is not there counts as success.
Result<void> delete_value(std::string_view name);

// Whether the value `name` exists with a string type (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ).
// Its data is not compared with anything.
bool has_string_value(std::string_view name);

} // namespace tavrel::autostart::run_key
