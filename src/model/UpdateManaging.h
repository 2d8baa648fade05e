#pragma once

#include <QObject>
#include <QString>
#include <optional>

namespace tavrine {

// The state of the software-update check as the menu shows it.
struct UpdateState {
    enum class Kind { updateAvailable, failed, idle, checking, upToDate };
    Kind kind = Kind::idle;
    std::optional<QString> version;  // updateAvailable
    QString summary;                 // failed

    static UpdateState idle() { return {}; }
    static UpdateState checking() { return {Kind::checking, std::nullopt, {}}; }
    static UpdateState upToDate() { return {Kind::upToDate, std::nullopt, {}}; }
    static UpdateState updateAvailable(std::optional<QString> v) {
        return {Kind::updateAvailable, std::move(v), {}};
    }
    static UpdateState failed(QString s) { return {Kind::failed, std::nullopt, std::move(s)}; }

    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// What the menu reads and writes of the update manager. Setting the state to the value it already
// holds notifies nobody.
class UpdateManaging : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~UpdateManaging() override = default;

    virtual UpdateState state() const = 0;
    virtual void setState(const UpdateState& state) = 0;
    virtual bool canCheckForUpdates() const = 0;
    // The user-initiated check of the update controller.
    virtual void checkForUpdates() = 0;

Q_SIGNALS:
    void stateChanged();
    void canCheckForUpdatesChanged();
};

}  // namespace tavrine
