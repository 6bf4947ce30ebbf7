// Per-run secrets: a random text that only the parts of the process that are
// handed it (and the documents they give it to) can know.
#pragma once

#include <string>

namespace fw {

// 32 lower-case hexadecimal digits (128 bits) from the system's random source.
std::string random_token();

}  // namespace fw
