/*
 * Pins the exact wording and JSON of the attachment code by feeding it small literals and
 * comparing the whole result. Fixtures are parsed from JSON through Attachment::from_value, so
 * each test that uses them also depends on the reading rules. Because nearly all texts are
 * compared in full, a changed dash, space, plural or line break in what the model is shown fails
 * here and has to be changed in both places. The tests share no state and can run in any order.
 */
#include "store/session/attachments.h"

#include <gtest/gtest.h>

namespace veltrani::store {
namespace {

using core::Json;

// The value() call throws when from_value drops the record, so a fixture has to carry a usable id,
// name, kind and path even where the test looks at none of them.
Attachment att(const char* json) { return Attachment::from_value(Json::parse(json)).value(); }

TEST(Attachments, HumanSize) {
  // The unit is picked from the byte count before rounding: 1048575 is still below 1 MB, so it
  // stays in KB and rounds up to "1024.0 KB". 1280 is exactly 1.25 KB, a tie that goes to the even
  // digit, 1.2. There is no singular form for a count of one.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},         {1, "1 bytes"},          {1023, "1023 bytes"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},       {1280, "1.2 KB"},        {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(attachments::human_size(n), text) << n;
}

TEST(Attachments, TypeLabel) {
  // A folder is labelled by its file count, and a missing fileCount counts as 0. Only a count of
  // one drops the plural "s".
  EXPECT_EQ(attachments::type_label(att(R"({"id":"a","name":"n","kind":"folder","path":"p","fileCount":1})")),
            "folder, 1 file");
  EXPECT_EQ(attachments::type_label(att(R"({"id":"a","name":"n","kind":"folder","path":"p"})")), "folder, 0 files");
  // An empty MIME type is still a present one and comes back as it is; "unknown type" is for an
  // absent one.
  EXPECT_EQ(attachments::type_label(att(R"({"id":"a","name":"n","kind":"file","path":"p","mime":""})")), "");
  EXPECT_EQ(attachments::type_label(att(R"({"id":"a","name":"n","kind":"file","path":"p"})")), "unknown type");
}

TEST(Attachments, ReadingDropsAndDefaults) {
  // The first record is dropped because kind is matched by exact case, the second because its id
  // is empty. That leaves "b" as list[0] and "c" as list[1].
  auto list = attachments::deserialize_attachments(Json::parse(R"([
      {"id":"a","name":"n","kind":"Folder","path":"p"},
      {"id":"","name":"n","kind":"file","path":"p"},
      {"id":"b","name":"n","kind":"file","path":"p","size":-5,"sent":"true","fileCount":2.5},
      {"id":"c","name":"n","kind":"file","path":"p","size":2.5,"readAs":"PDF"}])"));
  ASSERT_EQ(list.size(), 2u);
  // A negative size, a string for a flag and a fractional count each fall back to the default
  // without costing the record its place.
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_FALSE(list[0].sent);
  EXPECT_FALSE(list[0].file_count);
  // The value "PDF" in capitals matches no readAs, but since that field is optional the record
  // stays, unlike one with a bad kind.
  EXPECT_FALSE(list[1].read_as);
  EXPECT_TRUE(attachments::deserialize_attachments(Json::parse(R"({"id":"a"})")).empty());
}

TEST(Attachments, UnknownKeysFollowTheLastWrittenKey) {
  // "z" comes first in the input yet last in the output. An unset mime or fileCount is written as
  // null, while an unset contentHash or readAs and an empty preview are left out altogether.
  EXPECT_EQ(core::dump_compact(att(R"({"z":1,"id":"a","name":"n","kind":"file","path":"p"})").to_value()).value(),
            R"({"id":"a","name":"n","kind":"file","mime":null,"size":0,"fileCount":null,"skipped":[],)"
            R"("sent":false,"importToNotes":false,"createdAt":"","path":"p","z":1})");
}

TEST(Attachments, StoredBytesCountsEachCopyOnce) {
  // The first two records share the storage id "s1", so the 99 of the second is ignored and the
  // sum is 10 + 5 = 15.
  std::vector<Attachment> list{att(R"({"id":"a","name":"n","kind":"file","path":"s1/x","size":10})"),
                               att(R"({"id":"b","name":"n","kind":"file","path":"s1/y","size":99})"),
                               att(R"({"id":"c","name":"n","kind":"file","path":"s2","size":5})")};
  EXPECT_EQ(list[0].storage_id(), "s1");
  EXPECT_EQ(list[2].storage_id(), "s2");
  EXPECT_EQ(attachments::stored_bytes(list), 15u);
  EXPECT_EQ(attachments::stored_bytes({}), 0u);
}

TEST(Attachments, MessageBlock) {
  // The three files cover the pdf, image and unsupported endings; the image also carries a skipped
  // entry, which must show as an indented line under its own item.
  auto pdf = att(R"({"id":"a","name":"paper.pdf","kind":"file","path":"s1/paper.pdf","size":1536,"mime":"application/pdf","readAs":"pdf"})");
  auto img = att(R"({"id":"b","name":"fig.png","kind":"file","path":"s2/fig.png","size":10,"mime":"image/png","readAs":"image","skipped":[{"path":"x","reason":"cap"}]})");
  auto bin = att(R"({"id":"c","name":"blob","kind":"file","path":"s3/blob","size":3,"readAs":"unsupported"})");
  EXPECT_EQ(attachments::message_block({&pdf, &img, &bin}, true),
            "[The learner attached 3 items to this message. They are copies saved in this session; open them with "
            "your file tools by the path shown.]\n"
            "- paper.pdf \u2014 application/pdf, 1.5 KB \u2014 path `s1/paper.pdf` \u2014 a PDF: read it with the PDF "
            "reader (the `pdf` tool)\n"
            "- fig.png \u2014 image/png, 10 bytes \u2014 path `s2/fig.png` \u2014 an image: `read` it to see it\n"
            "    Not copied: 1 past the attach limit.\n"
            "- blob \u2014 unknown type, 3 bytes \u2014 path `s3/blob` \u2014 Veltrani can't read this type yet \u2014 "
            "tell the learner if it matters");
  // With the reader off only the ending of the PDF's line changes; the heading also shows the
  // singular "1 item".
  EXPECT_EQ(attachments::message_block({&pdf}, false),
            "[The learner attached 1 item to this message. They are copies saved in this session; open them with "
            "your file tools by the path shown.]\n"
            "- paper.pdf \u2014 application/pdf, 1.5 KB \u2014 path `s1/paper.pdf` \u2014 a PDF \u2014 the PDF reader is "
            "switched off in Settings");
  // An empty list still yields the heading, with no line break after it, since each item brings
  // its own separator.
  EXPECT_EQ(attachments::message_block({}, true),
            "[The learner attached 0 items to this message. They are copies saved in this session; open them with "
            "your file tools by the path shown.]");
}

TEST(Attachments, MessageBlockFolders) {
  // The last two arguments are raw JSON pieces spliced in after the preview array, so a non-empty
  // one has to begin with a comma. Entries are named f0, f1 and so on, with one byte each.
  auto folder = [](int entries, const char* file_count, const char* skipped) {
    std::string preview;
    for (int i = 0; i < entries; ++i) preview += (i ? "," : "") + std::string(R"({"path":"f)") + std::to_string(i) + R"(","size":1})";
    return att((std::string(R"({"id":"d","name":"src","kind":"folder","path":"s4","size":2048,"preview":[)") + preview +
                "]" + file_count + skipped + "}")
                   .c_str());
  };
  const std::string head =
      "[The learner attached 1 item to this message. They are copies saved in this session; open them with your "
      "file tools by the path shown.]\n";
  // A folder's name and path are both shown with a trailing slash; its 2048 bytes give the "2.0
  // KB".
  auto line = [](const char* count) {
    return std::string("- src/ \u2014 folder, ") + count + ", 2.0 KB \u2014 path `s4/` \u2014 a folder: browse it with "
           "`ls`/`find`/`grep` and open files with `read` (PDFs with the `pdf` tool); nothing in it has been read yet";
  };
  // At most 40 preview entries are listed, so the same text serves both the 45 and the 41 file
  // folder.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\n    f" + std::to_string(i) + " (1 bytes)";

  auto a45 = folder(45, R"(,"fileCount":45)", "");
  EXPECT_EQ(attachments::message_block({&a45}, true),
            head + line("45 files") + forty +
                "\n    \u2026 and 5 more files \u2014 use `find` on the folder to list them all");
  // One file past the limit checks the singular wording: 41 - 40 = 1 "more file".
  auto a41 = folder(41, R"(,"fileCount":41)", "");
  EXPECT_EQ(attachments::message_block({&a41}, true),
            head + line("41 files") + forty + "\n    \u2026 and 1 more file \u2014 use `find` on the folder to list them all");
  // The reasons arrive mixed, with too_large first, but are reported grouped and in a fixed order:
  // 1 hidden, 2 junk, 3 too large.
  auto empty = folder(0, R"(,"fileCount":0)",
                      R"(,"skipped":[{"path":"a","reason":"too_large"},{"path":"b","reason":"junk"},)"
                      R"({"path":"c","reason":"hidden"},{"path":"d","reason":"junk"},{"path":"e","reason":"too_large"},)"
                      R"({"path":"f","reason":"too_large"}])");
  EXPECT_EQ(attachments::message_block({&empty}, true),
            head + line("0 files") +
                "\n    (no files were copied)\n    Not copied: 1 hidden, 2 junk (e.g. .git, node_modules), 3 over 100 MB.");
}

TEST(Attachments, CompactList) {
  // Without a "sent" key the record counts as unsent, so a list that isn't empty can still give no
  // section.
  std::vector<Attachment> none{att(R"({"id":"a","name":"n","kind":"file","path":"p"})")};
  EXPECT_FALSE(attachments::compact_list(none, true));

  // The unsent file must not appear. The folder has readAs "pdf" but gets no PDF hint, because
  // hints are for files, and "plain", without a readAs, gets no ending at all.
  std::vector<Attachment> list{
      att(R"({"id":"a","name":"src","kind":"folder","path":"s1","fileCount":3,"sent":true,"readAs":"pdf"})"),
      att(R"({"id":"b","name":"unsent.txt","kind":"file","path":"s2"})"),
      att(R"({"id":"c","name":"p.pdf","kind":"file","path":"s3/p.pdf","mime":"application/pdf","readAs":"pdf","sent":true})"),
      att(R"({"id":"d","name":"x.bin","kind":"file","path":"s4/x.bin","readAs":"unsupported","sent":true})"),
      att(R"({"id":"e","name":"plain","kind":"file","path":"s5/plain","sent":true})")};
  const std::string head =
      "# The learner's attachments\n\nThe learner has attached these to this session (copies saved with it). Your "
      "file tools (`read`, `ls`, `find`, `grep`) and the `pdf` tool open ONLY these, by the path shown; nothing "
      "else on their computer is reachable. If they mention a file that is not listed, ask them to attach it "
      "(paperclip button or drag and drop).";
  EXPECT_EQ(attachments::compact_list(list, true).value(),
            head + "\n- src/ (folder, 3 files): `s1/`\n- p.pdf (application/pdf): `s3/p.pdf` \u2014 PDF: use the `pdf` tool"
                   "\n- x.bin (unknown type): `s4/x.bin` \u2014 can't read this type yet\n- plain (unknown type): `s5/plain`");
  // The line break at the end of the searched text proves that nothing follows the notice on that
  // line.
  EXPECT_NE(attachments::compact_list(list, false).value().find(
                "`s3/p.pdf` \u2014 a PDF; the PDF reader is switched off in Settings\n"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrani::store
