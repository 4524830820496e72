#pragma once
// brenix::last_error: the calling thread's text of its last failing export.
// Set by every failure, cleared only by a bx_startup that does real work; a
// success never clears it. Threads: each thread sees its own text only.
#include <string>
#include <string_view>

namespace brenix {

std::string& last_error();
// Sets the text and returns 0, the common failure result of an export.
int fail(std::string_view text);

}  // namespace brenix
