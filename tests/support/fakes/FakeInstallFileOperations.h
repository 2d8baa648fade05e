/*
 * Builds the set of callbacks an app move runs on, each acting on a shared set of path strings
 * instead of a disk. A callback first logs its call, then returns its configured error before
 * touching the tree, so a failed step is still recorded and leaves the paths as they were.
 * Copying, trashing, restoring and removing rewrite the set by path prefix, while the remaining
 * callbacks only log and answer. The callbacks hold a pointer to this object, so it must outlive
 * them.
 */
#pragma once

#include <QFileInfo>
#include <QMutex>
#include <QStringList>
#include <optional>
#include <set>

#include "onboarding/AppMover.h"

namespace tavrine::test {

// The move's file operations over an in-memory tree of paths. A bundle is its folder plus the
// items inside it; copying a bundle copies the items it has (minus `copyOmits`), trashing moves
// them under "/trash/files". Each operation fails with its error when one is set. Every call is
// recorded in `calls` (the operations may run on a background thread).
class FakeInstallFileOperations {
public:
    std::set<QString> items;
    std::optional<QString> trashError, copyError, restoreError, removeError, quarantineError,
        registerError, relaunchError;
    // When false, trashing still succeeds and moves the paths, but the caller's location is left
    // as it was passed in.
    bool trashReportsLocation = true;
    // Paths relative to the bundle, such as "version.json", compared whole: naming a folder does
    // not omit what is below it.
    QStringList copyOmits;
    int terminates = 0;

    // A bundle at path with the version file and the executable.
    void addBundle(const QString& path) {
        // The folder is an entry of its own, so a lookup of the bundle path succeeds without
        // searching for children. No lock is taken here, so add bundles before the operations run
        // on another thread.
        items.insert(path);
        items.insert(path + QStringLiteral("/version.json"));
        items.insert(path + QStringLiteral("/tavrine"));
    }
    // Unlike the fileExists callback, this adds nothing to the recorded calls, so a test can
    // inspect the tree without disturbing the log.
    bool exists(const QString& path) const {
        QMutexLocker lock(&m_mutex);
        return items.count(path) > 0;
    }
    QStringList recordedCalls() const {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

    AppMover::FileOperations operations() {
        AppMover::FileOperations ops;
        ops.fileExists = [this](const QString& path) {
            record(QStringLiteral("fileExists ") + path);
            return exists(path);
        };
        ops.trashItem = [this](const QString& path,
                               std::optional<QString>& location) -> AppMover::Failure {
            record(QStringLiteral("trashItem ") + path);
            if (trashError) return trashError;
            // Only the last path component is kept: "/apps/T/version.json" in bundle "/apps/T"
            // becomes "/trash/files/T/version.json".
            const QString inTrash = QStringLiteral("/trash/files/") + QFileInfo(path).fileName();
            moveTree(path, inTrash);
            if (trashReportsLocation) location = inTrash;
            return std::nullopt;
        };
        ops.copyItem = [this](const QString& source,
                              const QString& destination) -> AppMover::Failure {
            record(QStringLiteral("copyItem ") + source + QStringLiteral(" -> ") + destination);
            if (copyError) return copyError;
            // Locked only after record() has returned, because the mutex is not recursive and
            // record() takes it too.
            QMutexLocker lock(&m_mutex);
            std::set<QString> copied;
            for (const QString& item : items) {
                // The added slash keeps siblings out: copying "/a/T" takes "/a/T/version.json" but
                // not "/a/T2".
                if (item != source && !item.startsWith(source + QLatin1Char('/'))) continue;
                const QString relative = item.mid(source.size() + 1);
                if (copyOmits.contains(relative)) continue;
                copied.insert(destination + item.mid(source.size()));
            }
            // Merged into the tree, so paths already at the destination stay. A source that
            // matches nothing copies nothing and still succeeds.
            items.insert(copied.begin(), copied.end());
            return std::nullopt;
        };
        ops.restoreItem = [this](const QString& from,
                                 const QString& destination) -> AppMover::Failure {
            record(QStringLiteral("restoreItem ") + from + QStringLiteral(" -> ") + destination);
            if (restoreError) return restoreError;
            moveTree(from, destination);
            return std::nullopt;
        };
        ops.removeItem = [this](const QString& path) -> AppMover::Failure {
            record(QStringLiteral("removeItem ") + path);
            if (removeError) return removeError;
            moveTree(path, QString());
            return std::nullopt;
        };
        ops.clearQuarantine = [this](const QString& bundle) -> AppMover::Failure {
            record(QStringLiteral("clearQuarantine ") + bundle);
            return quarantineError;
        };
        ops.registerCopy = [this](const QString& bundle) -> AppMover::Failure {
            record(QStringLiteral("registerCopy ") + bundle);
            return registerError;
        };
        // No version is ever known, whatever the bundle holds.
        ops.bundleVersion = [this](const QString& bundle) -> std::optional<QString> {
            record(QStringLiteral("bundleVersion ") + bundle);
            return std::nullopt;
        };
        ops.relaunch = [this](const QString& bundle) -> AppMover::Failure {
            record(QStringLiteral("relaunch ") + bundle);
            return relaunchError;
        };
        ops.terminate = [this] {
            record(QStringLiteral("terminate"));
            ++terminates;
        };
        return ops;
    }

private:
    void record(const QString& call) {
        QMutexLocker lock(&m_mutex);
        m_calls << call;
    }
    // Moves path and everything below it to target; an empty target removes them.
    void moveTree(const QString& path, const QString& target) {
        QMutexLocker lock(&m_mutex);
        std::set<QString> kept, moved;
        for (const QString& item : items) {
            if (item == path || item.startsWith(path + QLatin1Char('/'))) {
                if (!target.isEmpty()) moved.insert(target + item.mid(path.size()));
            } else {
                kept.insert(item);
            }
        }
        kept.insert(moved.begin(), moved.end());
        items = std::move(kept);
    }

    // Mutable so that the const readers can lock it.
    mutable QMutex m_mutex;
    QStringList m_calls;
};

}  // namespace tavrine::test
