#pragma once

#include <QIcon>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class QPushButton;

namespace tavrine {

// What the About page shows and links to. Version and build come from the build; empty ones
// show as "1.0" and "1". The three link addresses are build settings.
struct AboutInfo {
    QString version;
    QString buildNumber;
    QString websiteAddress;
    QString supportAddress;
    QString xAddress;

    // This build's values.
    static AboutInfo fromBuild();
};

// The About page: the app's icon, name, "Version X (B)", a description and three links
// ("Website", "Support", "X"). Main thread.
class AboutView : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        AboutInfo info;
        // The app's icon; a null icon shows the camera symbol instead.
        QIcon applicationIcon;
        // Opens an address in the user's browser.
        std::function<void(const QUrl&)> openURL;
    };

    explicit AboutView(Dependencies dependencies, QWidget* parent = nullptr);

    // "1.0" and "1" stand in for a missing version or build.
    static QString appVersion(const AboutInfo& info);
    static QString buildNumber(const AboutInfo& info);
    // "Version " + version + " (" + build + ")".
    static QString versionLine(const AboutInfo& info);
    // The address a link opens: an absolute http or https address with a host, or nothing (then
    // the link does nothing).
    static std::optional<QUrl> linkAddress(const QString& text);

    // Runs a link as its button does.
    void openLink(const QString& address) const;
    QPushButton* linkButton(const QString& title) const;

private:
    Dependencies m_deps;
};

}  // namespace tavrine
