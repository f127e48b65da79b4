/*
 * Tests parseFromBuffer and BufferZeroCopyInputStream on bytes that `protoc --encode` produces
 * from protobuf's own descriptor.proto. segmented spreads those bytes over buffer segments at
 * chosen cuts. Parsing must give the same message as a single-block parse, must leave the buffer
 * unconsumed, and must clear the target message first. Truncated input, or input missing a
 * required field, throws std::invalid_argument, and concatenated encodings merge into one message.
 * The stream test checks that Next, BackUp, Skip and ByteCount stay consistent across segment
 * boundaries.
 */
#include "quarnel/protobuf.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/peer_process.h"

using namespace Quarnel;

namespace {

// protoc --encode of a message of protobuf's own descriptor schema, which every protobuf installation has.
std::string encode(const std::string& type, const std::string& text) {
    // The shell does the input and output redirections for protoc. descriptor.proto is searched
    // under /usr/include. A non-zero status fails the test but still returns whatever was written.
    TestPeers::TempDir dir("protobuf");
    TestPeers::writeFile(dir.file("in"), text);
    int status = TestPeers::runCommand(
        {"sh", "-c",
         "protoc --encode=" + type + " -I/usr/include google/protobuf/descriptor.proto < " + dir.file("in") + " > " +
             dir.file("out")});
    EXPECT_EQ(status, 0);
    return TestPeers::readFile(dir.file("out"));
}

// A buffer whose readable bytes lie in one segment per piece.
Buffer segmented(const std::string& bytes, const std::vector<size_t>& cuts) {
    // Cuts are ascending positions into bytes, and each piece goes in with its own copyIn. A cut
    // equal to the previous one copies zero bytes. For example, 10 bytes cut at {4, 4} copy 4,
    // then 0, then 6 bytes.
    Buffer buffer;
    size_t pos = 0;
    for (size_t cut : cuts) {
        buffer.copyIn(bytes.data() + pos, cut - pos);
        pos = cut;
    }
    buffer.copyIn(bytes.data() + pos, bytes.size() - pos);
    return buffer;
}

// Text format for a FileDescriptorProto. The long java_package string makes the encoding longer
// than 100 bytes, which the first test asserts.
const char* const kFile = R"(
name: "restore.proto"
package: "backup.v1"
message_type {
  name: "Chunk"
  field { name: "offset" number: 1 type: TYPE_UINT64 label: LABEL_OPTIONAL }
  field { name: "payload" number: 2 type: TYPE_BYTES label: LABEL_REPEATED }
}
message_type { name: "Empty" }
options { java_package: "a.rather.long.java.package.name.to.make.the.message.longer" }
)";

}  // namespace

TEST(ParseFromBuffer, MessagesAcrossSegmentsParseAsFromOneBlock) {
    const std::string bytes = encode("google.protobuf.FileDescriptorProto", kFile);
    ASSERT_GT(bytes.size(), 100u);
    google::protobuf::FileDescriptorProto whole;
    ASSERT_TRUE(whole.ParseFromString(bytes));
    EXPECT_EQ(whole.message_type(0).field(1).name(), "payload");
    // a steps through every third position. b is a (an empty middle piece), a+1 (a one-byte middle
    // piece), or the last byte (a long middle piece).
    for (size_t a = 1; a < bytes.size(); a += 3) {
        for (size_t b : {a, a + 1, bytes.size() - 1}) {
            if (b < a) continue;
            google::protobuf::FileDescriptorProto parsed;
            Buffer buffer = segmented(bytes, {a, b});
            parseFromBuffer(parsed, buffer);
            // The two messages are compared through their re-serialized bytes. On a mismatch, the
            // failing cut positions are printed.
            ASSERT_EQ(parsed.SerializeAsString(), whole.SerializeAsString()) << a << " " << b;
            // The buffer is not consumed.
            EXPECT_EQ(buffer.readAvailable(), bytes.size());
        }
    }
}

TEST(ParseFromBuffer, EmptyTruncatedAndIncompleteMessages) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("stale");
    // An empty buffer is a valid encoding of a message without required fields, so this parse
    // succeeds and leaves only the clearing visible.
    parseFromBuffer(file, Buffer());
    EXPECT_FALSE(file.has_name());  // cleared first

    const std::string bytes = encode("google.protobuf.FileDescriptorProto", kFile);
    // Drops the last two bytes and splits the rest at byte 10. The parse must fail with the
    // message "buffer".
    Buffer truncated = segmented(bytes.substr(0, bytes.size() - 2), {10});
    try {
        parseFromBuffer(file, truncated);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "buffer");
    }
    // A message type with required fields: both must be present.
    google::protobuf::UninterpretedOption::NamePart part;
    EXPECT_THROW(parseFromBuffer(part, Buffer()), std::invalid_argument);
    const std::string complete =
        encode("google.protobuf.UninterpretedOption.NamePart", "name_part: \"x\" is_extension: true");
    parseFromBuffer(part, segmented(complete, {1}));
    EXPECT_EQ(part.name_part(), "x");
    const std::string incomplete = encode("google.protobuf.UninterpretedOption.NamePart", "name_part: \"x\"");
    // Only name_part is encoded, so the missing required is_extension makes the parse throw, even
    // across a cut at byte 2.
    EXPECT_THROW(parseFromBuffer(part, segmented(incomplete, {2})), std::invalid_argument);
}

TEST(ParseFromBuffer, BytesAfterAMessageAreFurtherFieldsOfIt) {
    const std::string first = encode("google.protobuf.FileDescriptorProto", "name: \"a\" dependency: \"x\"");
    const std::string second = encode("google.protobuf.FileDescriptorProto", "name: \"b\" dependency: \"y\"");
    google::protobuf::FileDescriptorProto file;
    // Protobuf parses concatenated encodings as a merge. The singular name takes the later value
    // "b", and the repeated dependency gets both entries.
    parseFromBuffer(file, segmented(first + second, {first.size()}));
    EXPECT_EQ(file.name(), "b");
    EXPECT_EQ(file.dependency_size(), 2);
}

TEST(BufferZeroCopyInputStream, BackUpAndSkipAcrossSegments) {
    Buffer buffer = segmented("abcdefghij", {3, 7});  // abc | defg | hij
    BufferZeroCopyInputStream stream(buffer);
    const void* data;
    int size;
    ASSERT_TRUE(stream.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "abc");
    ASSERT_TRUE(stream.Next(&data, &size));
    // After "defg" is returned, BackUp(2) hands back "fg". ByteCount is then 3 + 4 - 2 = 5.
    stream.BackUp(2);
    EXPECT_EQ(stream.ByteCount(), 5);
    ASSERT_TRUE(stream.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "fg");
    stream.BackUp(2);
    EXPECT_TRUE(stream.Skip(3));  // f, g, h
    ASSERT_TRUE(stream.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "ij");
    EXPECT_EQ(stream.ByteCount(), 10);
    // All 10 bytes have been consumed, so Next reports the end, and Skip cannot move past it.
    EXPECT_FALSE(stream.Next(&data, &size));
    EXPECT_FALSE(stream.Skip(1));
}
