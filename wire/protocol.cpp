#include "wire/protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "secret/page_size.h"

namespace wire {

namespace {

// "FBH" and the protocol's version: a host of another build refuses the program's first message.
constexpr std::uint32_t kMagic = 0x46424801;
constexpr std::size_t kHeaderSize = 8;

// What a receiving buffer starts with: a page, NUL included, which every message of an ordinary
// connect fits in.
std::size_t leastRoom() {
  return secret::PageSize() - 1;
}

template <class T>
void append(secret::Secret& data, T value) {
  data.Append(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

template <class T>
T take(std::string_view& rest) {
  if (rest.size() < sizeof(T)) throw EProtocolError("A message of the client host ends in the middle of a field");
  T value;
  std::memcpy(&value, rest.data(), sizeof value);
  rest.remove_prefix(sizeof value);
  return value;
}

// A read of no bytes is the peer's end, once it has hung up; from a peer still there it is a message
// of no bytes (no message of the protocol is that short), taken off the socket.
Received emptyOrEnd(int socket) {
  pollfd watched{socket, POLLIN, 0};
  if (poll(&watched, 1, 0) > 0 && (watched.revents & POLLHUP) != 0) return Received::EndOfFile;
  while (recv(socket, nullptr, 0, MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
  return Received::Empty;
}

}  // namespace

MessageWriter::MessageWriter(MessageType type) {
  append(data_, kMagic);
  append(data_, static_cast<std::uint32_t>(type));
}

void MessageWriter::requireRoom(std::size_t fieldSize) const {
  // data_ never holds more than a message may, so the subtraction cannot wrap.
  if (fieldSize > kMaxMessageSize - data_.Size() || 4 > kMaxMessageSize - data_.Size() - fieldSize)
    throw EProtocolError("A message would be longer than the protocol allows");
}

MessageWriter& MessageWriter::Bytes(std::string_view bytes) {
  requireRoom(bytes.size());
  append(data_, static_cast<std::uint32_t>(bytes.size()));
  data_.Append(bytes);
  return *this;
}

MessageWriter& MessageWriter::Integer(std::int64_t number) {
  requireRoom(sizeof number);
  append(data_, static_cast<std::uint32_t>(sizeof number));
  append(data_, number);
  return *this;
}

MessageWriter& MessageWriter::Item(const AttachItem& item) {
  Integer(static_cast<std::int64_t>(item.kind) << 8 | item.tag);
  switch (item.kind) {
    case ItemKind::Tag:
      break;
    case ItemKind::String:
    case ItemKind::Bytes:
      Bytes(item.text);
      break;
    case ItemKind::Integer:
      Integer(item.number);
      break;
  }
  return *this;
}

MessageWriter FailedAnswer(FailureCause cause, std::int64_t code, std::string_view text) {
  // The header, two numbers (a length and 8 bytes each) and the text's length.
  constexpr std::size_t kRoomForText = kMaxMessageSize - kHeaderSize - 2 * (4 + 8) - 4;
  if (text.size() > kRoomForText) {
    std::size_t end = kRoomForText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text = text.substr(0, end);
  }
  MessageWriter answer(MessageType::Failed);
  answer.Integer(static_cast<std::int64_t>(cause)).Integer(code).Bytes(text);
  return answer;
}

MessageReader::MessageReader(std::string_view message) : rest_(message) {
  if (message.size() < kHeaderSize || take<std::uint32_t>(rest_) != kMagic) {
    throw EProtocolError("A message does not begin as the client host's protocol of this build does");
  }
  type_ = static_cast<MessageType>(take<std::uint32_t>(rest_));
}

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

AttachItem MessageReader::Item() {
  const std::int64_t header = Integer();
  const std::int64_t kind = header >> 8;
  if (header < 0 || kind < static_cast<std::int64_t>(ItemKind::Tag) ||
      kind > static_cast<std::int64_t>(ItemKind::Bytes)) {
    throw EProtocolError("An attach request has an item of an unknown kind");
  }
  AttachItem item{static_cast<unsigned char>(header & 0xff), static_cast<ItemKind>(kind), {}, 0};
  switch (item.kind) {
    case ItemKind::Tag:
      break;
    case ItemKind::String:
    case ItemKind::Bytes:
      item.text = Bytes();
      break;
    case ItemKind::Integer:
      item.number = Integer();
      break;
  }
  return item;
}

void MessageReader::ExpectEnd() const {
  if (!rest_.empty()) throw EProtocolError("A message has more fields than its type has");
}

// A writer never holds more than a message may (MessageWriter::requireRoom), so whatever it holds
// goes as it is.
bool SendMessage(int socket, const MessageWriter& message) {
  const std::string_view bytes = message.View();
  ssize_t sent;
  do {
    sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

Received ReceiveMessage(int socket, secret::Secret& buffer, std::size_t& size) {
  // The size first, leaving the message where it is: room for the longest message allowed would
  // stay locked, and so resident, in both processes for their whole life, for messages that take
  // a page.
  ssize_t pending;
  do {
    pending = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (pending < 0 && errno == EINTR);
  if (pending < 0) return Received::Error;
  if (pending == 0) return emptyOrEnd(socket);
  const auto length = static_cast<std::size_t>(pending);
  const bool tooLong = length > kMaxMessageSize;
  // A message longer than allowed is taken all the same, into whatever room there is (the kernel
  // drops the rest), and refused.
  const std::size_t room = tooLong ? leastRoom() : std::max(length, leastRoom());
  if (buffer.Size() < room) buffer = secret::Secret::OfSize(room);
  ssize_t received;
  do {
    received = recv(socket, buffer.Data(), buffer.Size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return Received::Error;
  if (received == 0) return emptyOrEnd(socket);
  size = static_cast<std::size_t>(received);
  if (tooLong || size > buffer.Size()) {
    explicit_bzero(buffer.Data(), buffer.Size());
    return Received::TooLong;
  }
  return Received::Message;
}

}  // namespace wire
