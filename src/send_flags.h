// Flags for send(2) on a socket the tool shares with a reader that may go away.
#pragma once

#include <sys/socket.h>

namespace cuc {

#if defined(MSG_NOSIGNAL)
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kNoSignal = 0;  // SIGPIPE is ignored by the tool anyway
#endif

}  // namespace cuc
