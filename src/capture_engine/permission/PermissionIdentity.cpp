/*
 * Builds a comparable identity for the running executable from its path, the applications folder
 * and a digest of the file, and joins the fields into text that can be matched against stored
 * text. Control starts at identity(), which answers from the cache or runs the loader in the
 * background and stores the result. The default loader combines the bundle's paths with whatever a
 * signing reader returns and fills each gap with a fixed or derived value. The mutex guards the
 * cached identity, which concurrent callers share.
 */
#include "capture_engine/permission/PermissionIdentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "platform/concurrency/Tasks.h"
#include "platform/security/Sha256Hex.h"
#include "platform/system/InstallLocation.h"

namespace tavrine {

namespace {

// Used for both joining and splitting; with a different character, older stored fingerprints would
// no longer split into five parts.
const QString kSeparator = QStringLiteral("|");
const QString kUnknownBundle = QStringLiteral("unknown.bundle");
const QString kUnknownTeam = QStringLiteral("unknown.team");

// A failed open or read gives none, so a digest of partial content is never returned.
std::optional<QString> sha256HexOfFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// canonicalFilePath() is empty for a path that does not exist; cleanPath() then tidies the text
// without touching the disk.
QString canonicalOrClean(const QString& path) {
    if (path.isEmpty()) return path;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

}  // namespace

QString PermissionIdentity::fingerprint() const {
    return QStringList{bundleIdentifier, executablePath, teamIdentifier, signingIdentityType,
                       designatedRequirementHash}
        .join(kSeparator);
}

// The field order must match what pathIndependentForm() produces, or the two texts never compare
// equal.
QString PermissionIdentity::pathIndependentFingerprint() const {
    return QStringList{bundleIdentifier, teamIdentifier, signingIdentityType,
                       designatedRequirementHash}
        .join(kSeparator);
}

std::optional<QString> PermissionIdentity::pathIndependentForm(const QString& storedFingerprint) {
    // Empty fields must keep their place: "a||c|d|e" still has five parts and becomes "a|c|d|e".
    const QStringList parts = storedFingerprint.split(kSeparator, Qt::KeepEmptyParts);
    if (parts.size() != 5) return std::nullopt;
    return QStringList{parts[0], parts[2], parts[3], parts[4]}.join(kSeparator);
}

PermissionBundle PermissionBundle::main() {
    PermissionBundle bundle;
    bundle.bundleIdentifier = QStringLiteral("com.tavrine.app");
    const QString executable = InstallLocation::executablePath();
    // With no known executable, executablePath stays unset and loadIdentity() uses the current
    // directory set below.
    if (!executable.isEmpty()) {
        bundle.executablePath = executable;
        bundle.bundlePath = QFileInfo(executable).absolutePath();
    } else {
        bundle.bundlePath = QDir::currentPath();
    }
    // Links are resolved because signingIdentityType() compares this folder with the executable
    // path as plain text.
    bundle.applicationsDirectory = canonicalOrClean(InstallLocation::applicationsDirectory());
    return bundle;
}

PermissionIdentityProvider::PermissionIdentityProvider(PermissionBundle bundle, Loader loader)
    : m_bundle(std::move(bundle)), m_loader(std::move(loader)) {
    if (!m_loader) {
        m_loader = [](const PermissionBundle& b) { return loadIdentity(b); };
    }
}

PermissionIdentityProvider& PermissionIdentityProvider::shared() {
    static PermissionIdentityProvider provider(PermissionBundle::main());
    return provider;
}

std::optional<PermissionIdentity> PermissionIdentityProvider::cachedIdentity() const {
    QMutexLocker lock(&m_mutex);
    return m_cachedIdentity;
}

QCoro::Task<PermissionIdentity> PermissionIdentityProvider::identity() {
    if (auto cached = cachedIdentity()) co_return *cached;
    // Two callers that ask before the first read finishes may each read; the results are equal.
    auto read = [loader = m_loader, bundle = m_bundle] { return loader(bundle); };
    // The closure owns copies of the loader and bundle, so the background work touches no member.
    QCoro::Task<PermissionIdentity> reading = runInBackground(std::move(read));
    PermissionIdentity identity = co_await reading;
    {
        // Locked only after the await: a coroutine suspended with the lock held would block
        // cachedIdentity() callers.
        QMutexLocker lock(&m_mutex);
        m_cachedIdentity = identity;
    }
    co_return identity;
}

PermissionIdentity PermissionIdentityProvider::loadIdentity(const PermissionBundle& bundle) {
    return loadIdentity(bundle, &readSigningInformation);
}

PermissionIdentity PermissionIdentityProvider::loadIdentity(const PermissionBundle& bundle,
                                                            const SigningReader& reader) {
    PermissionIdentity identity;
    identity.bundleIdentifier = bundle.bundleIdentifier.value_or(kUnknownBundle);
    identity.executablePath = bundle.executablePath.value_or(bundle.bundlePath);

    const PermissionSigningInformation signing =
        reader ? reader(bundle) : PermissionSigningInformation{};
    identity.teamIdentifier = signing.teamIdentifier.value_or(kUnknownTeam);
    identity.signingIdentityType = signingIdentityType(
        signing.firstCertificateSummary, identity.executablePath, bundle.applicationsDirectory);

    // A requirement text is hashed here, while the digest is already hex and is taken as it is.
    // With the digest, changing the executable's content changes the identity.
    if (signing.designatedRequirement) {
        identity.designatedRequirementHash = sha256Hex(*signing.designatedRequirement);
    } else if (signing.executableDigest) {
        identity.designatedRequirementHash = *signing.executableDigest;
    } else {
        // Built from stable fields, so the same copy gets the same hash on every run, while
        // another path gives another hash.
        const QString substitute = identity.bundleIdentifier + kSeparator +
                                   identity.teamIdentifier + kSeparator + identity.executablePath;
        identity.designatedRequirementHash = sha256Hex(substitute);
    }
    return identity;
}

PermissionSigningInformation PermissionIdentityProvider::readSigningInformation(
    const PermissionBundle& bundle) {
    PermissionSigningInformation info;
    if (bundle.executablePath) info.executableDigest = sha256HexOfFile(*bundle.executablePath);
    return info;
}

QString PermissionIdentityProvider::signingIdentityType(
    const std::optional<QString>& certificateSummary, const QString& executablePath,
    const QString& applicationsDirectory) {
    // A certificate settles the type alone; the path rules below run only without one.
    if (certificateSummary) {
        if (certificateSummary->contains(QStringLiteral("Developer ID"))) {
            return QStringLiteral("developer-id");
        }
        if (certificateSummary->contains(QStringLiteral("Apple Development"))) {
            return QStringLiteral("apple-development");
        }
        return QStringLiteral("other");
    }
    if (executablePath.contains(QStringLiteral("/DerivedData/"))) {
        return QStringLiteral("apple-development");
    }
    if (!applicationsDirectory.isEmpty()) {
        // The trailing slash stops "/home/u/Applications" from matching
        // "/home/u/Applications2/app".
        QString prefix = applicationsDirectory;
        if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
        if (executablePath.startsWith(prefix)) return QStringLiteral("applications-folder");
    }
    return QStringLiteral("unknown");
}

}  // namespace tavrine
