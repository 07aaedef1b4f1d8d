#include "ui/legal_links.h"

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

LegalLinks LegalLinks::built() { return fromAddresses(BREVANTA_WEBSITE, BREVANTA_SUPPORT_EMAIL); }

}  // namespace brevanta
