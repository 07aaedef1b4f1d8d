#include "ui/legal_links.h"

#include "platform/system_log.h"

#include <QRegularExpression>

namespace brevanta {

QUrl websitePage(std::string_view website, std::string_view path) {
  QString base = QString::fromUtf8(website.data(), static_cast<qsizetype>(website.size())).trimmed();
  while (base.endsWith('/')) base.chop(1);
  const QUrl url(base + QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return {};
  return url;
}

QUrl supportMail(std::string_view address) {
  // One address only: anything that would add recipients, headers or a body to the mail is refused.
  static const QRegularExpression plain(
      QStringLiteral("^[A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
  const QString text = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()));
  if (text.size() > 254 || !plain.match(text).hasMatch()) return {};
  return QUrl(QStringLiteral("mailto:") + text, QUrl::StrictMode);
}

LegalLinks LegalLinks::fromAddresses(std::string_view website, std::string_view supportEmail) {
  return {websitePage(website, "/privacy"), websitePage(website, "/terms"), supportMail(supportEmail)};
}

LegalLinks LegalLinks::built() {
  LegalLinks links = fromAddresses(BREVANTA_WEBSITE, BREVANTA_SUPPORT_EMAIL);
  // Said once, so a packager who set a wrong address learns why the links are greyed out.
  static const bool reported = [&links] {
    if (links.privacy.isEmpty()) systemLog("settings: the web site address is not an https address; its links are off");
    if (links.support.isEmpty()) systemLog("settings: the support address is not one e-mail address; its link is off");
    return true;
  }();
  (void)reported;
  return links;
}

}  // namespace brevanta
