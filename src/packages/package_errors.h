// The failures of package files, one class per kind so callers can tell them apart.
#pragma once

#include "common/exceptions.h"

namespace rz::packages {

#define RZ_PACKAGE_ERROR(Name)                      \
  class Name : public EPelkException {             \
   public:                                          \
    using EPelkException::EPelkException;          \
  }

RZ_PACKAGE_ERROR(EPelkBadControl);
RZ_PACKAGE_ERROR(EPelkPackage);
RZ_PACKAGE_ERROR(EPelkPackageSignError);
RZ_PACKAGE_ERROR(EPelkNotSourcesDirPackage);
RZ_PACKAGE_ERROR(EPelkNotAPackage);
RZ_PACKAGE_ERROR(EPelkNotSigned);
RZ_PACKAGE_ERROR(EPelkMissingCertificate);
RZ_PACKAGE_ERROR(SSLVerifyException);
RZ_PACKAGE_ERROR(EPelkMissingLocalPelkFile);
RZ_PACKAGE_ERROR(EPelkBadCertificate);
RZ_PACKAGE_ERROR(EPelkBadSetup);
RZ_PACKAGE_ERROR(EPelkBadSignature);
RZ_PACKAGE_ERROR(EPelkCorruptedFiles);

#undef RZ_PACKAGE_ERROR

}  // namespace rz::packages
