// The main module's function table. Each entry is defined beside its function, in
// module/<family>_functions.cpp; the table below puts them in the module's order, the order
// help() lists them in. A function is added by its entry and one line in each list here.
#pragma once

#include "host/module_builder.h"

namespace rz::module {

// signing_functions.cpp
extern const py::MethodEntry kSerializeForSignatureEntry, kGetCodeSigningKivPemEntry, kSignJsonDataEntry,
    kVerifyJsonDataEntry;
// ca_bundle_functions.cpp
extern const py::MethodEntry kGetPeerCertChainFromServerEntry, kGetStrippedDownServerCaBundlePathEntry,
    kGetServerCaEntry, kClearStrippedDownCaCacheEntry, kGetSystemCabundlePathEntry;
// crypto_functions.cpp
extern const py::MethodEntry kRsaSignEntry, kRsaVerifyEntry, kRsaDecryptEntry, kRsaEncryptEntry, kX509FingerprintEntry,
    kEncryptAesPkcs7Entry, kDecryptAesPkcs7Entry, kEncryptAesCbcEntry, kDecryptAesCbcEntry, kRandomPasswordEntry,
    kRandomIdentEntry, kMakeMonotonicIdEntry, kGetMonotonicStatsEntry, kCheckPasswordComplexityEntry;
// package_functions.cpp
extern const py::MethodEntry kUnzipEntry, kSignPackageEntry;
// system_functions.cpp
extern const py::MethodEntry kCpuInfosTextEntry, kSystemInfosSummaryEntry, kGetBiosInfosEntry, kGetDmiInfosEntry,
    kGetBatteryInfosEntry, kUptimeEntry, kBootupTimeUtcEntry, kHasRebootedEntry, kIsWaitingForRebootEntry;
// djoin_functions.cpp
extern const py::MethodEntry kGetDjoinInfosEntry;
// pe_functions.cpp
extern const py::MethodEntry kStuffExeCertificateEntry, kGetExeCertificateStuffEntry, kGetExeConfigDescriptionsEntry,
    kGetPefilePropertiesEntry, kCheckExeSigningCertificateEntry, kCheckMsiSignatureEntry;
// json_config_functions.cpp
extern const py::MethodEntry kApplyJsonConfigByConfigNameEntry, kInstallJsonConfigCertificatesEntry,
    kInstallJsonConfigEntry, kRemoveJsonConfigEntry;
// server_functions.cpp
extern const py::MethodEntry kPelkserverLoginEntry, kPelkserverLogoutEntry, kPelkserverRequestEntry;
// kerberos_functions.cpp
extern const py::MethodEntry kComputeNegotiateServerAuthenticateHeaderEntry, kKlistEntry;
// sources_editor_functions.cpp
extern const py::MethodEntry kEditPelkSourcesEntry;
// local_service_functions.cpp
extern const py::MethodEntry kPelkLocalLoginEntry, kPelkLocalJsonGetEntry;
// base_dir_functions.cpp
extern const py::MethodEntry kGetPelkBaseDirEntry, kSetPelkBaseDirEntry, kGetPelkConfigfilenameEntry,
    kSetPelkConfigfilenameEntry;
// download_functions.cpp
extern const py::MethodEntry kPelkwgetEntry, kSetWgetAuditCallbackEntry;
// peer_cache_functions.cpp
extern const py::MethodEntry kLocalpeercacheArgsEntry, kPeercacheInitEntry, kPeercacheStatusEntry, kPeercacheStartEntry,
    kPeercacheSetSecretEntry, kPeercacheFreeEntry;
// network_functions.cpp
extern const py::MethodEntry kInterfacesCacheFlushEntry, kGetMacAddressesEntry, kGetMainMacAddressEntry,
    kGetLocalIpAddressEntry, kGetIpAddressesEntry;
// json_functions.cpp
extern const py::MethodEntry kPelkjsonloadsEntry, kPelkjsondumpsEntry, kSnakecaseEntry;
// text_functions.cpp
extern const py::MethodEntry kMakeValidPackageNameEntry, kRemoveAccentsEntry;
// template_functions.cpp
extern const py::MethodEntry kGetTemplateFilenamesEntry, kRenderMustacheEntry;
// expression_functions.cpp
extern const py::MethodEntry kEvaluateEntry, kReFindEntry, kReMatchEntry;
// totp_functions.cpp
extern const py::MethodEntry kTotpGenerateSecretEntry, kTotpBuildRegisterUrlEntry, kTotpCalculateEntry,
    kTotpValidateEntry;
// qr_functions.cpp
extern const py::MethodEntry kBuildQrcodeConsoleEntry, kBuildQrcodePngEntry;
// oidc_functions.cpp
extern const py::MethodEntry kListenOidcCodeStateEntry, kJwtUnsafeParseEntry;

// The module's functions in table order.
inline constexpr const py::MethodEntry* kMainFunctions[] = {
    &kSerializeForSignatureEntry,
    &kGetCodeSigningKivPemEntry,
    &kGetPeerCertChainFromServerEntry,
    &kGetStrippedDownServerCaBundlePathEntry,
    &kGetServerCaEntry,
    &kClearStrippedDownCaCacheEntry,
    &kRsaSignEntry,
    &kRsaVerifyEntry,
    &kRsaDecryptEntry,
    &kRsaEncryptEntry,
    &kX509FingerprintEntry,
    &kEncryptAesPkcs7Entry,
    &kDecryptAesPkcs7Entry,
    &kEncryptAesCbcEntry,
    &kDecryptAesCbcEntry,
    &kUnzipEntry,
    &kRandomPasswordEntry,
    &kRandomIdentEntry,
    &kMakeMonotonicIdEntry,
    &kGetMonotonicStatsEntry,
    &kCpuInfosTextEntry,
    &kSystemInfosSummaryEntry,
    &kGetBiosInfosEntry,
    &kGetDmiInfosEntry,
    &kGetBatteryInfosEntry,
    &kGetDjoinInfosEntry,
    &kCheckPasswordComplexityEntry,
    &kSignJsonDataEntry,
    &kVerifyJsonDataEntry,
    &kStuffExeCertificateEntry,
    &kGetExeCertificateStuffEntry,
    &kGetExeConfigDescriptionsEntry,
    &kGetPefilePropertiesEntry,
    &kGetSystemCabundlePathEntry,
    &kApplyJsonConfigByConfigNameEntry,
    &kInstallJsonConfigCertificatesEntry,
    &kInstallJsonConfigEntry,
    &kRemoveJsonConfigEntry,
    &kUptimeEntry,
    &kBootupTimeUtcEntry,
    &kHasRebootedEntry,
    &kIsWaitingForRebootEntry,
    &kPelkserverLoginEntry,
    &kPelkserverLogoutEntry,
    &kPelkserverRequestEntry,
    &kComputeNegotiateServerAuthenticateHeaderEntry,
    &kKlistEntry,
    &kSignPackageEntry,
    &kEditPelkSourcesEntry,
    &kCheckExeSigningCertificateEntry,
    &kCheckMsiSignatureEntry,
    &kPelkLocalLoginEntry,
    &kPelkLocalJsonGetEntry,
    &kGetPelkBaseDirEntry,
    &kSetPelkBaseDirEntry,
    &kGetPelkConfigfilenameEntry,
    &kSetPelkConfigfilenameEntry,
    &kPelkwgetEntry,
    &kLocalpeercacheArgsEntry,
    &kSetWgetAuditCallbackEntry,
    &kPeercacheInitEntry,
    &kPeercacheStatusEntry,
    &kPeercacheStartEntry,
    &kPeercacheSetSecretEntry,
    &kPeercacheFreeEntry,
    &kInterfacesCacheFlushEntry,
    &kGetMacAddressesEntry,
    &kGetMainMacAddressEntry,
    &kGetLocalIpAddressEntry,
    &kGetIpAddressesEntry,
    &kPelkjsonloadsEntry,
    &kPelkjsondumpsEntry,
    &kSnakecaseEntry,
    &kMakeValidPackageNameEntry,
    &kRemoveAccentsEntry,
    &kGetTemplateFilenamesEntry,
    &kRenderMustacheEntry,
    &kEvaluateEntry,
    &kReFindEntry,
    &kReMatchEntry,
    &kTotpGenerateSecretEntry,
    &kTotpBuildRegisterUrlEntry,
    &kTotpCalculateEntry,
    &kTotpValidateEntry,
    &kBuildQrcodeConsoleEntry,
    &kBuildQrcodePngEntry,
    &kListenOidcCodeStateEntry,
    &kJwtUnsafeParseEntry,
};

}  // namespace rz::module
