// Makes a call as deep as an embedded attach, then wipes the dead stack, as the client host does
// after a request; run under a small stack limit, set before it starts as `ulimit -s` sets it.
// Exit status 0 when it survives the wipe and the call's mark is gone, 1 when the mark is left.
#include "deep_call.h"
#include "secret/secret.h"
#include "secret/stack_wipe.h"

int main() {
  const std::uintptr_t mark = secret_test::LeaveAMarkAt(64 * 1024);
  secret::WipeDeadStack();
  return secret_test::MarkIsAt(mark) ? 1 : 0;
}
