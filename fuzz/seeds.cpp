// Writes the fuzzing targets' seeds with the program's own writers: the requests and answers of
// the client host's protocol as MessageWriter builds them (the attach blocks as the first layer
// builds them from the stored Params, the items as the second layer lists them), the parameter
// lines the stored definition and the components write, and the settings text.
//   fbcc_fuzz_seeds DIR   writes DIR/<boundary>/<seed>; the definition's seed is the form itself.
#include <ibase.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/framing.h"
#include "fuzz/stub_client.h"
#include "uib/parameter_block.h"
#include "wire/attach_block.h"
#include "wire/protocol.h"

namespace {

using wire::AttachItem;
using wire::FailureCause;
using wire::MessageType;
using wire::MessageWriter;

// Set once by main from its first argument, before the first seed; write() puts every path under
// it.
std::filesystem::path root;

void write(const std::string& boundary, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(root / boundary);
  // Opening for output truncates, so a second run replaces the seeds. Binary mode and the explicit
  // length keep the bytes exact, including the NULs inside a settings seed.
  std::ofstream(root / boundary / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Frames the messages in the order given, making one input that the host-request target splits
// again and hands to a single session.
std::string requests(std::initializer_list<MessageWriter> messages) {
  std::string input;
  for (const MessageWriter& message : messages) fbcc::fuzz::AppendMessage(input, message.View());
  return input;
}

// Ends every line with a newline, the last one too: {"a", "b"} becomes "a\nb\n".
std::string lines(std::initializer_list<std::string_view> list) {
  std::string text;
  for (const std::string_view line : list) text.append(line).append("\n");
  return text;
}

// The first layer's block for the stored Params with a password, as it attaches.
std::string classicBlock() {
  const std::vector<std::string_view> params{"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba",
                                             "password=masterkey"};
  // The copy is made while the temporary block still lives; a view of it would dangle once this
  // statement ends.
  return std::string(uib::BuildParameterBlock(uib::ParseParams(params)).View());
}

MessageWriter objectAttach(std::string_view target) {
  // In the order the second layer lists them: the UTF-8 tag, user, character set, bound, password.
  const AttachItem items[] = {AttachItem::Flag(wire::kUtf8StringsTag),
                              AttachItem::String(isc_dpb_user_name, "sysdba"),
                              AttachItem::String(isc_dpb_lc_ctype, "UTF8"),
                              AttachItem::Integer(isc_dpb_connect_timeout, 15),
                              AttachItem::String(isc_dpb_sql_role_name, "RDB$ADMIN"),
                              AttachItem::Integer(isc_dpb_sql_dialect, 3),
                              AttachItem::Bytes(isc_dpb_password, "masterkey")};
  // The target goes in first and the items follow in array order, so reordering the array changes
  // the seed's bytes.
  MessageWriter request(MessageType::AttachObject);
  request.Bytes(target);
  for (const AttachItem& item : items) request.Item(item);
  return request;
}

MessageWriter transaction() {
  // The braces make a string of five characters, one per constant, with the length taken from the
  // list.
  const std::string tpb{isc_tpb_version3, isc_tpb_write, isc_tpb_wait, isc_tpb_read_committed, isc_tpb_rec_version};
  // The chained call works on a temporary; returning by value moves the message out before that
  // temporary is destroyed.
  return std::move(MessageWriter(MessageType::StartTransaction).Bytes(tpb));
}

}  // namespace

int main(int argc, char** argv) {
  // Two arguments are needed besides the program's name; otherwise it ends before anything is
  // written.
  if (argc != 3) {
    std::cerr << "usage: fbcc_fuzz_seeds CORPUS_DIR STORED_FORM\n";
    return 2;
  }
  root = argv[1];
  const std::string database = "/var/lib/firebird/data/test.fdb";

  // The target loads the stub client before the first message, so this Load reaches a session that
  // already has a client.
  write("host-request", "load", requests({std::move(MessageWriter(MessageType::Load).Bytes("libfbclient.so.2"))}));
  // The first attach names the one database the stub accepts. The second arrives while that
  // attachment is held, and the last Detach follows one that has already been sent.
  write("host-request", "attach-classic-then-detach",
        requests({std::move(
                      MessageWriter(MessageType::AttachClassic).Bytes(fbcc::fuzz::kStubDatabase).Bytes(classicBlock())),
                  std::move(MessageWriter(MessageType::AttachClassic).Bytes(database).Bytes(classicBlock())),
                  MessageWriter(MessageType::Detach), MessageWriter(MessageType::Detach)}));
  // Every input gets a fresh session, so here the same attach reaches the stub, which answers
  // isc_io_error for any name but its own.
  write("host-request", "attach-classic-refused",
        requests({std::move(MessageWriter(MessageType::AttachClassic).Bytes(database).Bytes(classicBlock()))}));
  // The stub's provider refuses this attach with isc_unavailable, whatever the target.
  write("host-request", "attach-object-refused", requests({objectAttach("localhost/3050:" + database)}));
  // No attach comes first. A request that breaks the protocol ends the run, so those after it are
  // then not reached.
  write("host-request", "transaction-without-attachment",
        requests({transaction(), MessageWriter(MessageType::Commit), MessageWriter(MessageType::Detach)}));
  // Done is a type the host sends back; here it travels the other way.
  write("host-request", "answer-as-request", requests({MessageWriter(MessageType::Done)}));

  // Each answer is the first field of a Load request to the echoing host.
  auto answer = [&](const std::string& name, const MessageWriter& message) {
    // Written bare, without the framing that requests() adds.
    write("host-answer", name, message.View());
  };
  answer("done", MessageWriter(MessageType::Done));
  // Of the three failures only this one carries a Firebird error code; the other two pass 0.
  answer("failed-client", wire::FailedAnswer(FailureCause::Client, isc_io_error,
                                             "I/O error during \"open\" operation for file \"" + database +
                                                 "\"\n-Error while trying to open file\n-No such file or directory"));
  answer("failed-load",
         wire::FailedAnswer(FailureCause::Load, 0, "Cannot load the client library libfbclient.so.2: cannot open it"));
  answer("failed-request",
         wire::FailedAnswer(FailureCause::Request, 0, "This client host holds an attachment already"));

  write("uib-params", "stored", lines({"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba"}));
  write("uib-params", "with-password",
        lines({"sql_dialect=3", "lc_ctype=UTF8", "user_name=sysdba", "password=s3cret"}));
  write("uib-params", "numbers-and-flags",
        lines({"user_name=alice", "lc_ctype=WIN1252", "connect_timeout=15", "num_buffers=2048", "force_write=1",
               "sql_role_name=RDB$ADMIN", "password=x"}));

  write("zeos-properties", "stored", lines({"RawStringEncoding=DB_CP", "codepage=UTF8"}));
  write("zeos-properties", "every-name",
        lines({"codepage=WIN1252", "RawStringEncoding=CP_UTF8", "sql_role_name=RDB$ADMIN", "sql_dialect=3",
               "connect_timeout=15"}));

  std::ifstream form(argv[2], std::ios::binary);
  // Stream buffer iterators skip no whitespace, so the form is copied byte for byte.
  write("definition", "fm_main.form", std::string(std::istreambuf_iterator<char>(form), {}));

  auto settings = [&](const std::string& name, std::int64_t low, std::int64_t high, std::string_view text,
                      std::string_view other) {
    // The bounds are stored as raw 8-byte integers in the machine's own byte order, as the target
    // copies them back with memcpy. The "port" seed is 16 bytes of bounds, 4 of "3050", the NUL
    // and 4 of "PORT": 25 in all.
    std::string input(reinterpret_cast<const char*>(&low), sizeof low);
    input.append(reinterpret_cast<const char*>(&high), sizeof high);
    // The target splits at the first NUL after the bounds, so the text itself must hold none. The
    // count form is needed because appending "\0" as a literal would add nothing.
    input.append(text).append(1, '\0').append(other);
    write("settings-text", name, input);
  };
  settings("dialect", 1, 3, "3", "sql_dialect");
  settings("port", 0, 65535, "3050", "PORT");
  // The text equals the lower bound here and the upper one in the next seed, so both ends of the
  // range are tried.
  settings("int32", INT32_MIN, INT32_MAX, "-2147483648", "codepage");
  settings("int64", INT64_MIN, INT64_MAX, "9223372036854775807", "RawStringEncoding");
  // The text is no number, and the two names differ only in case, so this seed exercises the
  // comparison's equal result.
  settings("names", 0, 1, "UTF8", "utf8");
  return 0;
}
