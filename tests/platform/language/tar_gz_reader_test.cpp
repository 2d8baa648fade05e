// The build's reader of package tarballs over tiny archives made here: the names of members as
// ustar, pax and GNU write them, each extended name on the one member it belongs to; and archives
// whose stated sizes or headers are wrong, which fail with a reason before anything that size is
// allocated.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "TestEnvironment.h"
#include "platform/language/SentenceEncoderBuilder.h"
#include "platform/language/TarGzReader.h"

namespace tavrine {
namespace {

constexpr std::uint64_t kEightGiB = std::uint64_t{8} << 30;

struct Member {
    std::string name;
    QByteArray content;
    char type = '0';
    // The size the header states, when not the content's.
    std::uint64_t statedSize = ~std::uint64_t{0};
    std::string prefix;
    bool badChecksum = false;
    QByteArray sizeField;  // written as is when not empty
};

QByteArray header(const Member& m) {
    QByteArray h(512, '\0');
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    const std::uint64_t size = m.statedSize == ~std::uint64_t{0}
                                   ? static_cast<std::uint64_t>(m.content.size())
                                   : m.statedSize;
    // Eleven octal digits and a NUL, or twelve digits without one for 8 GiB and more.
    char number[16];
    std::snprintf(number, sizeof number, "%011llo", static_cast<unsigned long long>(size));
    std::memcpy(h.data() + 124, number, std::strlen(number));
    if (!m.sizeField.isEmpty()) std::memcpy(h.data() + 124, m.sizeField.constData(), 12);
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = m.type;
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    std::memcpy(h.data() + 345, m.prefix.data(), std::min<std::size_t>(m.prefix.size(), 155));
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    if (m.badChecksum) ++sum;
    std::snprintf(number, sizeof number, "%06o", sum);
    std::memcpy(h.data() + 148, number, 7);
    return h;
}

// The tarball of these members, gzip-compressed, in a file of its own.
QString tarball(const std::vector<Member>& members, bool ended = true) {
    QByteArray tar;
    for (const Member& m : members) {
        tar += header(m);
        tar += m.content;
        tar += QByteArray((512 - m.content.size() % 512) % 512, '\0');
    }
    if (ended) tar += QByteArray(1024, '\0');
    const QString path = test::makeTempFolder() + "/package.tgz";
    gzFile file = ::gzopen(QFile::encodeName(path).constData(), "wb");
    EXPECT_TRUE(file);
    EXPECT_EQ(::gzwrite(file, tar.constData(), static_cast<unsigned>(tar.size())), tar.size());
    ::gzclose(file);
    return path;
}

QByteArray paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return QByteArray::fromStdString(std::to_string(length) + body);
}

// Every regular member's name and content, and the error that ended the reading.
struct Listing {
    std::vector<std::pair<std::string, QByteArray>> members;
    QString error;
};

Listing list(const QString& path) {
    Listing out;
    TarGzReader reader(path);
    EXPECT_TRUE(reader.isOpen());
    std::string name;
    std::uint64_t size = 0;
    while (reader.next(name, size, &out.error)) {
        QByteArray content;
        if (!reader.readAll(content, 1 << 20, name, &out.error)) break;
        out.members.emplace_back(name, content);
    }
    return out;
}

TEST(TarGzReader, NamesEachMemberAsItsWriterMeant) {
    const std::string longName = "package/" + std::string(140, 'n') + "/model.json";
    const std::string paxName = "package/" + std::string(120, 'p') + "/tokenizer.json";
    const std::vector<Member> members = {
        {"package/", {}, '5'},
        {"model/config.json", "{}", '0', ~std::uint64_t{0}, "package"},
        // GNU: the long name is a member of its own, whole, before the one it names.
        {"././@LongLink", QByteArray::fromStdString(longName) + '\0', 'L'},
        {longName.substr(0, 100), "gnu"},
        // pax: a "path" record, among others, for the member that follows.
        {"PaxHeader/x",
         paxRecord("mtime", "1700000000.5") + paxRecord("linkpath", "elsewhere") +
             paxRecord("path", paxName),
         'x'},
        {paxName.substr(0, 100), "pax"},
        // A pax name that belongs to a folder goes with the folder, not to the next file.
        {"PaxHeader/dir", paxRecord("path", "package/a-folder-with-a-long-name/"), 'x'},
        {"package/a-folder/", {}, '5'},
        {"package/LICENSE", "MIT"},
        // A GNU long name of a link goes with the link.
        {"././@LongLink", "package/a-link-with-a-long-name", 'L'},
        {"package/link", {}, '2'},
        {"package/README.md", "read me"},
    };
    const Listing listing = list(tarball(members));
    EXPECT_TRUE(listing.error.isEmpty()) << qPrintable(listing.error);
    const std::vector<std::pair<std::string, QByteArray>> expected = {
        {"package/model/config.json", "{}"},
        {longName, "gnu"},
        {paxName, "pax"},
        {"package/LICENSE", "MIT"},
        {"package/README.md", "read me"},
    };
    EXPECT_EQ(listing.members, expected);
}

TEST(TarGzReader, AnArchiveWithWrongSizesOrHeadersFailsWithAReason) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool ended = true;
        std::size_t membersBefore = 0;
    };
    const std::vector<Case> cases = {
        {"a pax header stating 8 GiB", {{"PaxHeader/x", "20 path=package/a\n", 'x', kEightGiB}}},
        {"a GNU long name stating 8 GiB", {{"././@LongLink", "package/a", 'L', kEightGiB}}},
        {"a pax header just over its bound",
         {{"PaxHeader/x", {}, 'x', TarGzReader::kMaxExtendedHeader + 1}}},
        {"a malformed pax record", {{"PaxHeader/x", "99 path=a\n", 'x'}, {"a", "a"}}},
        {"a pax record without its line end", {{"PaxHeader/x", "9 path=ab", 'x'}, {"a", "a"}}},
        {"a damaged header",
         {{"package/a", "a"}, {"package/b", "b", '0', ~0ull, {}, true}},
         true,
         1},
        {"a size that is not a number",
         {{"package/a", "a", '0', ~0ull, {}, false, QByteArray("12x45678901\0", 12)}}},
        {"a member cut short", {{"package/a", "abc", '0', 3000}}, false},
        {"no end", {{"package/a", "a"}}, false, 1},
        {"a member larger than the reader's limit", {{"package/a", {}, '0', (1 << 20) + 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listing listing = list(tarball(c.members, c.ended));
        EXPECT_FALSE(listing.error.isEmpty());
        EXPECT_EQ(listing.members.size(), c.membersBefore);
    }
}

TEST(TarGzReader, TheConverterRefusesAMemberTooLargeBeforeReadingIt) {
    const QString dir = test::makeTempFolder();
    const QString path = tarball({{"package/model/model.fp16.safetensors", "x", '0', kEightGiB}});
    QString error;
    EXPECT_FALSE(sentence_encoder::convertMiniLmPackage(
        path, dir + "/encoder.bin", dir + "/notice.txt", sentence_encoder::kInt8Rows, &error));
    EXPECT_TRUE(error.contains("model.fp16.safetensors")) << qPrintable(error);
    EXPECT_FALSE(QFile::exists(dir + "/encoder.bin"));
}

}  // namespace
}  // namespace tavrine
