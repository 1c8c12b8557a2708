/*
 * Builds, sends, receives and parses the messages exchanged with the client host. A message is a
 * magic number and a type, 4 bytes each, then fields that each carry a 4-byte length before their
 * bytes. Numbers are in the machine's own byte order. A reader must take the fields in the order
 * they were written and finish with ExpectEnd().
 */
#include "clienthost/protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace clienthost {

namespace {

// "FBH" and the protocol's version: a host of another build refuses the program's first message.
constexpr std::uint32_t kMagic = 0x46424801;
constexpr std::size_t kHeaderSize = 8;

template <class T>
void append(secret::Secret& data, T value) {
  data.Append(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

template <class T>
T take(std::string_view& rest) {
  if (rest.size() < sizeof(T)) throw EProtocolError("A message of the client host ends in the middle of a field");
  T value;
  // Copied rather than read in place, as fields are not aligned: after a 3-byte first field the
  // next length starts at offset 8 + 4 + 3 = 15.
  std::memcpy(&value, rest.data(), sizeof value);
  rest.remove_prefix(sizeof value);
  return value;
}

}  // namespace

MessageWriter::MessageWriter(MessageType type) {
  append(data_, kMagic);
  append(data_, static_cast<std::uint32_t>(type));
}

MessageWriter& MessageWriter::Bytes(std::string_view bytes) {
  if (bytes.size() > kMaxMessageSize) throw EProtocolError("A field is longer than a message may be");
  append(data_, static_cast<std::uint32_t>(bytes.size()));
  data_.Append(bytes);
  return *this;
}

// Laid out as a Bytes() field of length 8, 12 bytes in all, which is why the reader's Integer()
// can go through Bytes().
MessageWriter& MessageWriter::Integer(std::int64_t number) {
  append(data_, static_cast<std::uint32_t>(sizeof number));
  append(data_, number);
  return *this;
}

MessageReader::MessageReader(std::string_view message) : rest_(message) {
  // The size is tested first, so both header reads have their bytes.
  if (message.size() < kHeaderSize || take<std::uint32_t>(rest_) != kMagic) {
    throw EProtocolError("A message does not begin as the client host's protocol of this build does");
  }
  type_ = static_cast<MessageType>(take<std::uint32_t>(rest_));
}

// The result points into the message itself, so it is valid only while the receive buffer is kept
// and not refilled.
std::string_view MessageReader::Bytes() {
  const auto length = take<std::uint32_t>(rest_);
  if (length > rest_.size()) throw EProtocolError("A field of a message is longer than what follows it");
  const std::string_view bytes = rest_.substr(0, length);
  rest_.remove_prefix(length);
  return bytes;
}

std::int64_t MessageReader::Integer() {
  std::string_view field = Bytes();
  if (field.size() != sizeof(std::int64_t)) throw EProtocolError("A number field of a message is not 8 bytes long");
  return take<std::int64_t>(field);
}

void MessageReader::ExpectEnd() const {
  if (!rest_.empty()) throw EProtocolError("A message has more fields than its type has");
}

bool SendMessage(int socket, const MessageWriter& message) {
  const std::string_view bytes = message.View();
  if (bytes.size() > kMaxMessageSize) {
    errno = EMSGSIZE;
    return false;
  }
  ssize_t sent;
  do {
    // With these flags a closed peer gives EPIPE instead of a SIGPIPE that would kill the process,
    // and a full queue fails at once instead of blocking.
    sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

Received ReceiveMessage(int socket, secret::Secret& buffer, std::size_t& size, bool wait) {
  // One byte more than the most a message may be: MSG_TRUNC then tells a longer one by its size.
  if (buffer.Size() < kMaxMessageSize + 1) buffer = secret::Secret::OfSize(kMaxMessageSize + 1);
  ssize_t received;
  do {
    received = recv(socket, buffer.Data(), buffer.Size(), MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  } while (received < 0 && errno == EINTR);
  if (received < 0) return Received::Error;
  // Zero cannot be an ordinary message, since each has at least its 8-byte header.
  if (received == 0) return Received::EndOfFile;
  size = static_cast<std::size_t>(received);
  if (size > kMaxMessageSize) {
    explicit_bzero(buffer.Data(), buffer.Size());
    return Received::TooLong;
  }
  return Received::Message;
}

}  // namespace clienthost
