#pragma once

#include <QCoroTask>
#include <QMutex>
#include <QString>
#include <functional>
#include <optional>

namespace tavrine {

// The identity of the running copy of the app, as far as Screen Recording evidence is concerned.
// Its fingerprint is remembered for the copy that last captured successfully; the path-independent
// form recognises the same build at another path.
struct PermissionIdentity {
    QString bundleIdentifier;
    QString executablePath;
    QString teamIdentifier;
    QString signingIdentityType;
    QString designatedRequirementHash;

    // The five fields joined with "|".
    QString fingerprint() const;
    // The fingerprint without the executable path.
    QString pathIndependentFingerprint() const;
    // Parts one, three, four and five of a stored five-part fingerprint joined with "|"; none when
    // the stored text does not have exactly five parts.
    static std::optional<QString> pathIndependentForm(const QString& storedFingerprint);

    friend bool operator==(const PermissionIdentity&, const PermissionIdentity&) = default;
};

// The app bundle an identity is read from: our relocatable Tavrine.app folder.
struct PermissionBundle {
    std::optional<QString> bundleIdentifier;
    // The bundle's executable; absent when the bundle reports none (the bundle path is used).
    std::optional<QString> executablePath;
    QString bundlePath;
    // The Applications folder that the path rule of the signing type tests against.
    QString applicationsDirectory;

    // The running process: "com.tavrine.app", realpath(/proc/self/exe), the folder holding it, and
    // the Applications folder ($TAVRINE_APPLICATIONS_DIR, else ~/Applications), links resolved.
    static PermissionBundle main();
};

// What could be read of a bundle's signature. Linux executables carry none of the first three;
// the digest of the executable file stands in for the designated requirement.
struct PermissionSigningInformation {
    std::optional<QString> teamIdentifier;
    std::optional<QString> designatedRequirement;
    // Subject summary of the first certificate; absent when there are no certificates.
    std::optional<QString> firstCertificateSummary;
    // SHA-256 (lower-case hex) of the executable file; used as the requirement hash when no
    // designated requirement text exists.
    std::optional<QString> executableDigest;
};

// Reads and caches the identity of one bundle. The loader (and the reader it uses) is replaceable
// so that the rules run without the platform. The read happens off the main thread, once.
class PermissionIdentityProvider {
public:
    using Loader = std::function<PermissionIdentity(const PermissionBundle&)>;
    using SigningReader = std::function<PermissionSigningInformation(const PermissionBundle&)>;

    explicit PermissionIdentityProvider(PermissionBundle bundle, Loader loader = {});

    // The process-wide provider over the running copy with the production loader.
    static PermissionIdentityProvider& shared();

    // The cached identity, or the loader's answer computed on a pool thread (then cached).
    // Never fails. Call from a thread with an event loop (the main thread).
    QCoro::Task<PermissionIdentity> identity();
    std::optional<PermissionIdentity> cachedIdentity() const;

    // Computes an identity; blocking (reads the file system).
    static PermissionIdentity loadIdentity(const PermissionBundle& bundle);
    static PermissionIdentity loadIdentity(const PermissionBundle& bundle,
                                           const SigningReader& reader);
    // The production reader: no team, requirement or certificates; the executable's digest.
    static PermissionSigningInformation readSigningInformation(const PermissionBundle& bundle);

    // Certificate rule first ("Developer ID", then "Apple Development", else "other"); without a
    // certificate the path rule ("/DerivedData/" -> "apple-development", inside the Applications
    // folder -> "applications-folder", else "unknown").
    static QString signingIdentityType(const std::optional<QString>& certificateSummary,
                                       const QString& executablePath,
                                       const QString& applicationsDirectory);

private:
    PermissionBundle m_bundle;
    Loader m_loader;
    mutable QMutex m_mutex;
    std::optional<PermissionIdentity> m_cachedIdentity;
};

}  // namespace tavrine
