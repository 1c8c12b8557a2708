// What a client host does after every request: the client's copies of what it was handed (a
// parameter block with the password) lie in stack frames that have returned, and are wiped there.
#pragma once

#include <cstddef>

namespace secret {

// Overwrites the calling thread's stack below the caller's frame, as deep as that stack has ever
// reached (its mapping, within its size limit): the dead frames of calls that have returned, and
// whatever they copied there (a client library's copies of a parameter block, say). Only pages
// that hold something are written, and nothing beyond them is touched, whatever hardening the
// build adds. The pages within kStackKeptInUse below the caller stay in use, zeroed, for the next
// call (docs/password.md has how much of them a client's attach uses); those below are given back
// to the system, so a call deeper than that once made keeps no more memory in use afterwards.
inline constexpr std::size_t kStackKeptInUse = 256 * 1024;
void WipeDeadStack();

}  // namespace secret
