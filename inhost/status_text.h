// The client's own text for a failed call, the same way for both client APIs: the classic API's
// status vector and the object-oriented API's IStatus::getErrors() are both ISC_STATUS vectors,
// and every client exports fb_interpret.
#pragma once

#include <cstdint>
#include <string>

namespace inhost {

// fb_interpret, as the client exports it.
using InterpretFunction = int(char* buffer, unsigned int bufferLength, const std::intptr_t** vector);

// One line per entry of the vector, as fb_interpret gives them, each after the first behind a
// "-" as Firebird's own tools print them (isql, IUtil::formatStatus); "Firebird error N" with the
// primary code when it gives none.
std::string StatusText(InterpretFunction* interpret, const std::intptr_t* status);

}  // namespace inhost
