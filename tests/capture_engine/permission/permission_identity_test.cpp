/*
 * Checks how a running copy of the app is identified and how that identity is turned into
 * comparable text. A bundle description and a signing reader go into loadIdentity, which fills
 * gaps with substitutes, picks a signing type and hashes a requirement; the resulting fields are
 * joined with bars into a fingerprint. A second form leaves out the path, so that a moved copy can
 * still be recognized. The provider wraps the loading and keeps its result after the first
 * request.
 */
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QCryptographicHash>
#include <QFile>
#include <atomic>

#include "TestEnvironment.h"
#include "capture_engine/permission/PermissionIdentity.h"

namespace tavrine {
namespace {

// Lower-case hex SHA-256 of the UTF-8 bytes, the form in which designatedRequirementHash is
// stored.
QString sha(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The values are given in the order in which the fingerprint joins them. The last one has 64
// characters, the length of a SHA-256 digest in hex.
PermissionIdentity sampleIdentity() {
    return {"com.tavrine.app", "/home/u/Applications/Tavrine.app/tavrine", "unknown.team",
            "applications-folder", QString(64, 'a')};
}

TEST(PermissionIdentity, FingerprintsJoinTheFieldsInOrder) {
    const auto id = sampleIdentity();
    EXPECT_EQ(id.fingerprint(),
              "com.tavrine.app|/home/u/Applications/Tavrine.app/tavrine|"
              "unknown.team|applications-folder|" +
                  QString(64, 'a'));
    EXPECT_EQ(id.pathIndependentFingerprint(),
              "com.tavrine.app|unknown.team|applications-folder|" + QString(64, 'a'));
    // Both routes must agree: the form cut from a stored fingerprint string and the one built from
    // the fields. Otherwise a stored fingerprint could not be compared with a live identity.
    EXPECT_EQ(PermissionIdentity::pathIndependentForm(id.fingerprint()),
              id.pathIndependentFingerprint());
}

// The second of five parts is dropped whatever it contains, and empty parts count: four bars make
// five empty parts and leave three bars. Any other number of parts gives no form, so a path that
// itself contains a bar is rejected instead of being cut in the wrong place.
TEST(PermissionIdentity, PathIndependentFormNeedsExactlyFiveParts) {
    struct Case {
        QString stored;
        std::optional<QString> form;
    };
    const Case cases[] = {
        {"a|b|c|d|e", QStringLiteral("a|c|d|e")},
        {"a||c|d|e", QStringLiteral("a|c|d|e")},
        {"||||", QStringLiteral("|||")},
        {"a|b|c|d", std::nullopt},
        {"a|b|c|d|e|f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermissionIdentity::pathIndependentForm(c.stored), c.form)
            << c.stored.toStdString();
    }
}

// The path is part of equality and of the full fingerprint, but not of the path-independent one.
TEST(PermissionIdentity, IdentitiesDifferingOnlyInPathAreUnequal) {
    auto a = sampleIdentity();
    auto b = a;
    b.executablePath = "/opt/other/tavrine";
    EXPECT_NE(a, b);
    EXPECT_EQ(a.pathIndependentFingerprint(), b.pathIndependentFingerprint());
    EXPECT_NE(a.fingerprint(), b.fingerprint());
}

// A certificate summary, even an empty one, decides alone: Developer ID is looked for before Apple
// Development, matching case, and anything else is other. Only without a summary does the path
// count, and there DerivedData wins over the applications folder. The folder must match as a whole
// parent directory, so neither ApplicationsX nor the folder itself qualifies.
TEST(PermissionIdentityProvider, SigningTypeRules) {
    const QString apps = "/home/u/Applications";
    struct Case {
        std::optional<QString> summary;
        QString path;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("Developer ID Application: X"), "/tmp/a", "developer-id"},
        {QStringLiteral("Apple Development: Y"), "/home/u/Applications/T.app/t",
         "apple-development"},
        {QStringLiteral("Apple Development and Developer ID"), "/tmp/a", "developer-id"},
        {QStringLiteral("developer id lower case"), "/tmp/a", "other"},
        {QStringLiteral("Someone"), "/home/u/Applications/T.app/t", "other"},
        {QStringLiteral(""), "/tmp/a", "other"},
        {std::nullopt, "/home/u/Applications/T.app/t", "applications-folder"},
        {std::nullopt, "/home/u/Applications/DerivedData/T.app/t", "apple-development"},
        {std::nullopt, "/src/DerivedData/T.app/t", "apple-development"},
        {std::nullopt, "/home/u/ApplicationsX/T.app/t", "unknown"},
        {std::nullopt, "/home/u/Applications", "unknown"},
        {std::nullopt, "/tmp/build/Tavrine.app/tavrine", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PermissionIdentityProvider::signingIdentityType(c.summary, c.path, apps),
                  c.expected)
            << c.path.toStdString();
    }
    // An empty applications folder must match nothing; taken as a plain prefix, it would match
    // every absolute path.
    EXPECT_EQ(PermissionIdentityProvider::signingIdentityType(std::nullopt, "/x/t", ""), "unknown");
}

TEST(PermissionIdentityProvider, LoadIdentityFillsSubstitutesAndHashes) {
    PermissionBundle bundle;
    bundle.executablePath = "/home/u/Applications/Tavrine.app/tavrine";
    bundle.bundlePath = "/home/u/Applications/Tavrine.app";
    bundle.applicationsDirectory = "/home/u/Applications";

    // Nothing readable: substitute bundle id and team, path rule, digest of the substitute text.
    auto none = PermissionIdentityProvider::loadIdentity(
        bundle, [](const PermissionBundle&) { return PermissionSigningInformation{}; });
    EXPECT_EQ(none.bundleIdentifier, "unknown.bundle");
    EXPECT_EQ(none.teamIdentifier, "unknown.team");
    EXPECT_EQ(none.signingIdentityType, "applications-folder");
    EXPECT_EQ(none.designatedRequirementHash,
              sha("unknown.bundle|unknown.team|/home/u/Applications/Tavrine.app/tavrine"));

    // A full signature: the certificate decides the type, the requirement text is digested.
    bundle.bundleIdentifier = "com.tavrine.app";
    auto signedId = PermissionIdentityProvider::loadIdentity(bundle, [](const PermissionBundle&) {
        PermissionSigningInformation info;
        info.teamIdentifier = "TEAM1";
        info.designatedRequirement = "identifier com.tavrine.app";
        info.firstCertificateSummary = "Apple Development: Z";
        // Supplied although a requirement text is present, to show that the text takes precedence:
        // the expected hash is that of the text, not this digest.
        info.executableDigest = QString(64, 'f');
        return info;
    });
    EXPECT_EQ(signedId.teamIdentifier, "TEAM1");
    EXPECT_EQ(signedId.signingIdentityType, "apple-development");
    EXPECT_EQ(signedId.designatedRequirementHash, sha("identifier com.tavrine.app"));

    // No executable location: the bundle path stands in.
    bundle.executablePath.reset();
    auto noExe = PermissionIdentityProvider::loadIdentity(
        bundle, [](const PermissionBundle&) { return PermissionSigningInformation{}; });
    EXPECT_EQ(noExe.executablePath, "/home/u/Applications/Tavrine.app");
}

// Uses the default reader on a real file. With no requirement text available, the digest of the
// file's contents becomes the hash.
TEST(PermissionIdentityProvider, ProductionReaderDigestsTheExecutableFile) {
    const QString folder = test::makeTempFolder("identity");
    const QString exe = folder + "/tavrine";
    QFile f(exe);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("binary bytes");
    // QFile buffers its writes, so the file has to be closed before it is read back for the
    // digest.
    f.close();

    PermissionBundle bundle;
    bundle.bundleIdentifier = "com.tavrine.app";
    bundle.executablePath = exe;
    bundle.bundlePath = folder;
    // Drops the last path component. The parent directory thus plays the applications folder, and
    // the executable lies inside it, which gives the type applications-folder.
    bundle.applicationsDirectory = folder.section('/', 0, -2);
    const auto id = PermissionIdentityProvider::loadIdentity(bundle);
    EXPECT_EQ(id.teamIdentifier, "unknown.team");
    EXPECT_EQ(id.designatedRequirementHash, sha("binary bytes"));
    EXPECT_EQ(id.signingIdentityType, "applications-folder");

    // Moving the same build keeps the digest; an unreadable file falls back to the substitute.
    bundle.executablePath = folder + "/missing";
    const auto missing = PermissionIdentityProvider::loadIdentity(bundle);
    EXPECT_EQ(missing.designatedRequirementHash,
              sha("com.tavrine.app|unknown.team|" + folder + "/missing"));
}

TEST(PermissionIdentityProvider, MainBundleIsTheRunningExecutable) {
    const auto bundle = PermissionBundle::main();
    EXPECT_EQ(bundle.bundleIdentifier, "com.tavrine.app");
    ASSERT_TRUE(bundle.executablePath.has_value());
    EXPECT_TRUE(bundle.executablePath->startsWith('/'));
    // Tied to the name of the test binary: renaming that target requires a change here.
    EXPECT_TRUE(bundle.executablePath->endsWith("capture_engine_permission_tests"));
}

TEST(PermissionIdentityProvider, ReadsOnceAndCaches) {
    // Atomic, so the count stays valid even if the loader is run on another thread.
    std::atomic<int> loads{0};
    PermissionBundle bundle;
    bundle.bundlePath = "/b";
    PermissionIdentityProvider provider(bundle, [&](const PermissionBundle& b) {
        ++loads;
        PermissionIdentity id;
        // Copies the bundle path into the identity, so the result can be traced to this loader and
        // to the bundle that was passed in.
        id.executablePath = b.bundlePath;
        return id;
    });
    // Constructing the provider loads nothing; the cache fills with the first identity request,
    // and the second is answered without another load.
    EXPECT_FALSE(provider.cachedIdentity().has_value());
    const auto first = QCoro::waitFor(provider.identity());
    const auto second = QCoro::waitFor(provider.identity());
    EXPECT_EQ(first.executablePath, "/b");
    EXPECT_EQ(first, second);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(provider.cachedIdentity(), first);
}

}  // namespace
}  // namespace tavrine
