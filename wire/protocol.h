// What the program and its client host say to each other over their socket pair.
//
// The socket is SOCK_SEQPACKET: each message arrives whole or not at all, so a message needs no
// framing of its own. A message is a header (a magic number that carries the protocol's version,
// and the message's type) and then fields, each a 32-bit length and that many bytes; a number is
// a field of 8 bytes. Both ends are the same build on the same machine, so numbers travel in the
// machine's own byte order. Every message is built in locked, wiped memory: an attach request
// carries the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "secret/secret.h"

namespace wire {

// A message that breaks the protocol: too short, a field longer than what is left, a type or a
// field where another was expected, more than kMaxMessageSize bytes.
class EProtocolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The longest database name, and the longest parameter block, of a classic attach: the classic
// API's lengths are shorts.
inline constexpr std::size_t kMaxClassicField = 32767;

// Room for the longest database name and the longest parameter block a classic attach can carry,
// with a wide margin; far below a socket's send buffer.
inline constexpr std::size_t kMaxMessageSize = 128 * 1024;

enum class MessageType : std::uint32_t {
  // Requests, program to host. Each is answered by Done or Failed; which the host takes in which
  // state is its table of requests (inhost/host_session.cpp).
  Load = 1,              // file name of the client library
  AttachClassic = 2,     // database name, parameter block (isc_attach_database)
  AttachObject = 3,      // target, then items for IXpbBuilder (IProvider::attachDatabase)
  StartTransaction = 4,  // transaction parameter block (the isolation level a user sets)
  Commit = 5,
  Detach = 6,  // rolls back an open transaction first
  // Answers, host to program.
  Done = 100,
  Failed,  // FailureCause, the client's primary error code (0 without one), the error text
};

enum class FailureCause : std::uint32_t {
  Load = 1,  // the client library could not be loaded or is not a Firebird client
  Client,    // the client refused the call; the text is the client's own
  Request,   // the host cannot do what was asked (no attachment, one already open, ...)
};

// How an item of an object-API attach request goes into IXpbBuilder.
enum class ItemKind : std::uint32_t { Tag = 1, String, Integer, Bytes };

// One item of an object-API attach request, as the program hands it over: the text of a String
// or Bytes item is a view, read in place (a password's stays in the caller's locked memory until
// it is copied into the request, which is locked too).
struct AttachItem {
  unsigned char tag = 0;
  ItemKind kind = ItemKind::Tag;
  std::string_view text;    // String, Bytes
  std::int64_t number = 0;  // Integer

  static AttachItem Flag(unsigned char tag) { return {tag, ItemKind::Tag, {}, 0}; }
  static AttachItem String(unsigned char tag, std::string_view text) { return {tag, ItemKind::String, text, 0}; }
  static AttachItem Integer(unsigned char tag, std::int64_t number) { return {tag, ItemKind::Integer, {}, number}; }
  static AttachItem Bytes(unsigned char tag, std::string_view bytes) { return {tag, ItemKind::Bytes, bytes, 0}; }
};

class MessageWriter {
public:
  explicit MessageWriter(MessageType type);
  MessageWriter(MessageWriter&&) noexcept = default;
  MessageWriter& operator=(MessageWriter&&) noexcept = default;

  MessageWriter& Bytes(std::string_view bytes);
  MessageWriter& Integer(std::int64_t number);
  // A header (the kind above the tag) and the value its kind has.
  MessageWriter& Item(const AttachItem& item);

  std::string_view View() const { return data_.View(); }

private:
  // Throws EProtocolError where a field of `fieldSize` bytes, with its length, would make the
  // message longer than kMaxMessageSize: a message too long to send is never built.
  void requireRoom(std::size_t fieldSize) const;

  secret::Secret data_;
};

// The answer to a request that failed. A text too long for a message is cut to fit, at the start
// of a UTF-8 character, so that the kind and the client's code always reach the program.
MessageWriter FailedAnswer(FailureCause cause, std::int64_t code, std::string_view text);

// Reads a received message in place; every read is checked against what is there.
class MessageReader {
public:
  // Throws EProtocolError when the header is wrong.
  explicit MessageReader(std::string_view message);

  MessageType Type() const { return type_; }
  // A view into the message.
  std::string_view Bytes();
  std::int64_t Integer();
  // Throws EProtocolError for a header whose kind is none of ItemKind's.
  AttachItem Item();
  bool AtEnd() const { return rest_.empty(); }
  // Throws EProtocolError when fields are left over.
  void ExpectEnd() const;

private:
  MessageType type_;
  std::string_view rest_;
};

// Sends one message without waiting (the peer reads each before the next is sent) and without
// SIGPIPE. False when the peer is gone or the socket refused it; errno tells.
bool SendMessage(int socket, const MessageWriter& message);

// Empty: a message of no bytes from a peer that is still there, which breaks the protocol.
enum class Received { Message, EndOfFile, Empty, TooLong, Error };

// Receives one message into `buffer`, which is made larger first when the message does not fit
// (keep it from one message to the next), and returns its size in `size`. It does not wait: the
// caller polls first, and a socket with nothing to read gives Error (EAGAIN).
Received ReceiveMessage(int socket, secret::Secret& buffer, std::size_t& size);

}  // namespace wire
