#include "preferences/AboutView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "preferences/AboutBuildSettings.h"
#include "preferences/PreferencesWidgets.h"

namespace tavrine {

AboutInfo AboutInfo::fromBuild() {
    AboutInfo info;
#ifdef TAVRINE_VERSION
    info.version = QStringLiteral(TAVRINE_VERSION);
#endif
    info.buildNumber = QString::fromUtf8(aboutbuild::buildNumber);
    info.websiteAddress = QString::fromUtf8(aboutbuild::websiteURL);
    info.supportAddress = QString::fromUtf8(aboutbuild::supportURL);
    info.xAddress = QString::fromUtf8(aboutbuild::xURL);
    return info;
}

QString AboutView::appVersion(const AboutInfo& info) {
    return info.version.trimmed().isEmpty() ? QStringLiteral("1.0") : info.version.trimmed();
}

QString AboutView::buildNumber(const AboutInfo& info) {
    return info.buildNumber.trimmed().isEmpty() ? QStringLiteral("1") : info.buildNumber.trimmed();
}

QString AboutView::versionLine(const AboutInfo& info) {
    return QStringLiteral("Version ") + appVersion(info) + QStringLiteral(" (") +
           buildNumber(info) + QStringLiteral(")");
}

std::optional<QUrl> AboutView::linkAddress(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
    if (!url.userInfo().isEmpty()) return std::nullopt;
    return url;
}

void AboutView::openLink(const QString& address) const {
    const std::optional<QUrl> url = linkAddress(address);
    if (url && m_deps.openURL) m_deps.openURL(*url);
}

QPushButton* AboutView::linkButton(const QString& title) const {
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

AboutView::AboutView(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), m_deps(std::move(dependencies)) {
    setObjectName(QStringLiteral("aboutPreferences"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(16);
    outer->addStretch(1);

    if (!m_deps.applicationIcon.isNull()) {
        auto* icon = new QLabel();
        icon->setObjectName(QStringLiteral("applicationIcon"));
        icon->setPixmap(m_deps.applicationIcon.pixmap(QSize(80, 80), devicePixelRatioF()));
        icon->setFixedSize(80, 80);
        icon->setScaledContents(true);
        icon->setAccessibleName(QStringLiteral("Tavrine icon"));
        outer->addWidget(icon, 0, Qt::AlignHCenter);
    } else {
        outer->addWidget(
            new SymbolView(QStringLiteral("camera.viewfinder"), 64, QPalette::Highlight), 0,
            Qt::AlignHCenter);
    }

    auto* names = new QVBoxLayout();
    names->setSpacing(4);
    auto* name = new QLabel(QStringLiteral("Tavrine"));
    name->setTextFormat(Qt::PlainText);
    name->setFont(scaledFont(font(), 1.8, true));
    name->setAlignment(Qt::AlignHCenter);
    auto* version = new QLabel(versionLine(m_deps.info));
    version->setObjectName(QStringLiteral("versionLine"));
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignHCenter);
    version->setFont(scaledFont(font(), 0.95));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette secondary = version->palette();
    secondary.setColor(QPalette::WindowText, secondaryTextColor(secondary));
    version->setPalette(secondary);
    names->addWidget(name);
    names->addWidget(version);
    outer->addLayout(names);

    auto* description =
        new QLabel(QStringLiteral("The fastest screenshot tool for students and educators."));
    description->setTextFormat(Qt::PlainText);
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    description->setPalette(secondary);
    description->setContentsMargins(24, 0, 24, 0);
    outer->addWidget(description);

    auto* links = new QHBoxLayout();
    links->setSpacing(20);
    links->addStretch(1);
    const QColor accent = palette().color(QPalette::Highlight);
    const std::pair<QString, QString> targets[] = {
        {QStringLiteral("Website"), m_deps.info.websiteAddress},
        {QStringLiteral("Support"), m_deps.info.supportAddress},
        {QStringLiteral("X"), m_deps.info.xAddress},
    };
    for (const auto& [title, address] : targets) {
        auto* link = new QPushButton(title);
        link->setObjectName(QStringLiteral("link") + title);
        link->setAccessibleName(title);
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setFont(scaledFont(font(), 0.95));
        link->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 4px;"
                           " background: transparent; }"
                           " QPushButton:hover { text-decoration: underline; }")
                .arg(accent.name()));
        if (const auto url = linkAddress(address)) link->setToolTip(url->toString());
        const QString target = address;
        connect(link, &QPushButton::clicked, this, [this, target] { openLink(target); });
        links->addWidget(link);
    }
    links->addStretch(1);
    outer->addLayout(links);
    outer->addStretch(1);
}

}  // namespace tavrine
