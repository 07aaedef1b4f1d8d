// The product's legal addresses: the web site's privacy and terms pages and the support e-mail. They are
// set when the program is built and checked when they are used: a page that is not https, or an e-mail
// address that would not make a plain mailto: link, leaves its link disabled.
#pragma once

#include <QUrl>

#include <string_view>

namespace brevanta {

struct LegalLinks {
  QUrl privacy;  // empty: disabled
  QUrl terms;
  QUrl support;

  static LegalLinks fromAddresses(std::string_view website, std::string_view supportEmail);
  // The addresses the program was built with.
  static LegalLinks built();
};

// An https page below `website` (a base address without query or fragment), or an empty URL.
QUrl websitePage(std::string_view website, std::string_view path);
// "mailto:" with `address` when it is one plain address, else an empty URL.
QUrl supportMail(std::string_view address);

}  // namespace brevanta
