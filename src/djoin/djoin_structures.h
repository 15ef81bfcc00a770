// The NDR structures of an offline domain-join blob, as unpacked into the arena of one reading.
// Each has its wire size of the fixed part and an Unpack(reader, flags) (see ndr_reader.h).
// Pointers into the arena are views: the records own nothing and need no destructor.
#pragma once

#include <cstdint>
#include <span>

#include "djoin/ndr_reader.h"

namespace rz::djoin {

// An embedded opaque blob; its bytes are kept.
struct OpBlob {
  uint32_t cbBlob = 0;
  uint32_t pBlob = 0;
  NdrBytes bytes;

  static constexpr uint64_t kFixedSize = 8;
  void Unpack(NdrReader& reader, int flags);
};

struct OdjUnicodeString {
  uint32_t buffer = 0;
  NdrText text;

  static constexpr uint64_t kFixedSize = 8;
  void Unpack(NdrReader& reader, int flags);
};

struct OdjDnsDomainInfo {
  OdjUnicodeString name, dnsDomainName, dnsForestName;
  GuidBytes domainGuid{};
  uint32_t sidRef = 0;
  NdrBytes sid;  // empty when there is none

  static constexpr uint64_t kFixedSize = 3 * OdjUnicodeString::kFixedSize + 16 + 4;
  void Unpack(NdrReader& reader, int flags);
};

struct OdjDcInfo {
  uint32_t dcNameRef = 0, dcAddressRef = 0, dcAddressType = 0;
  GuidBytes domainGuid{};
  uint32_t domainNameRef = 0, dnsForestNameRef = 0, flags = 0, dcSiteNameRef = 0, clientSiteNameRef = 0;
  NdrText dcName, dcAddress, domainName, dnsForestName, dcSiteName, clientSiteName;

  static constexpr uint64_t kFixedSize = 12 + 16 + 20;
  void Unpack(NdrReader& reader, int flags);
};

// Format 1: the machine account and the domain it joins.
struct OdjWin7Blob {
  uint32_t domainRef = 0, machineNameRef = 0, machinePasswordRef = 0;
  OdjDnsDomainInfo dnsDomainInfo;
  OdjDcInfo dcInfo;
  uint32_t options = 0;
  NdrText domain, machineName, machinePassword;

  static constexpr uint64_t kFixedSize = 16 + OdjDnsDomainInfo::kFixedSize + OdjDcInfo::kFixedSize + 4;
  void Unpack(NdrReader& reader, int flags);
};

struct OpJoinProv3Part {
  uint32_t rid = 0;
  uint32_t sidRef = 0;
  NdrText sid;  // the SID as text

  static constexpr uint64_t kFixedSize = 8;
  void Unpack(NdrReader& reader, int flags);
};

struct OpPolicyElement {
  uint32_t keyPathRef = 0, valueNameRef = 0, valueType = 0, cbValueData = 0, valueDataRef = 0;
  NdrText keyPath, valueName;
  NdrBytes valueData;

  static constexpr uint64_t kFixedSize = 20;
  void Unpack(NdrReader& reader, int flags);
};

struct OpPolicyElementList {
  uint32_t sourceRef = 0, rootKeyId = 0, cElements = 0, elementsRef = 0;
  NdrText source;
  std::span<OpPolicyElement> elements;

  static constexpr uint64_t kFixedSize = 16;
  void Unpack(NdrReader& reader, int flags);
};

// A counted array of structures followed by an extension blob: the shape of the policy part and of
// a package's part collection.
template <class T>
struct OpExtendedArray {
  uint32_t storedCount = 0, itemsRef = 0;
  OpBlob extension;
  std::span<T> items;  // as many as the data held, whatever storedCount says

  static constexpr uint64_t kFixedSize = 8 + OpBlob::kFixedSize;
  void Unpack(NdrReader& reader, int flags) {
    if (flags & kNdrFixed) {
      storedCount = reader.UnpackLong();
      itemsRef = reader.UnpackPointer();
      extension.Unpack(reader, kNdrFixed);
    }
    if (flags & kNdrDeferred) {
      if (itemsRef) items = UnpackConformantArray<T>(reader);
      extension.Unpack(reader, kNdrDeferred);
    }
  }
};

using OpPolicyPart = OpExtendedArray<OpPolicyElementList>;

// The part types a package may hold.
inline constexpr GuidBytes kPartTypeWin7Blob = {0x21, 0x76, 0x1C, 0x63, 0x89, 0x52, 0x21, 0x43,
                                                0xBC, 0x9E, 0x80, 0xF8, 0x43, 0xF8, 0x68, 0xC3};
inline constexpr GuidBytes kPartTypeJoinProv3 = {0x25, 0xCF, 0x0C, 0xFC, 0xFA, 0x7F, 0x4A, 0x47,
                                                 0x86, 0x11, 0x69, 0xFF, 0xE2, 0x69, 0x64, 0x5F};
inline constexpr GuidBytes kPartTypePolicy = {0x2A, 0x60, 0xFB, 0x68, 0x09, 0x0C, 0xCE, 0x48,
                                              0xB7, 0x5F, 0x07, 0xB7, 0xBD, 0x58, 0xF7, 0xEC};

struct OpPackagePart {
  GuidBytes partType{};
  uint32_t flags = 0;
  uint32_t cbBlob = 0, pBlob = 0;
  OpBlob extension;
  // Decoded by part type; the others stay null.
  OdjWin7Blob* win7Blob = nullptr;
  NdrPointer<OpJoinProv3Part> joinProv3;
  NdrPointer<OpPolicyPart> policy;

  static constexpr uint64_t kFixedSize = 16 + 4 + 8 + OpBlob::kFixedSize;
  void Unpack(NdrReader& reader, int flags);
};

using OpPackagePartCollection = OpExtendedArray<OpPackagePart>;

// Format 2. The encryption type is not looked at: parts are taken as not encrypted.
struct OpPackage {
  GuidBytes encryptionType{};
  OpBlob encryptionContext;
  uint32_t cbWrapped = 0, pWrapped = 0, cbDecryptedPartCollection = 0;
  OpBlob extension;
  NdrPointer<OpPackagePartCollection> partCollection;

  static constexpr uint64_t kFixedSize = 16 + OpBlob::kFixedSize + 8 + 4 + OpBlob::kFixedSize;
  void Unpack(NdrReader& reader, int flags);
};

inline constexpr uint32_t kOdjFormatWin7Blob = 1;
inline constexpr uint32_t kOdjFormatPackage = 2;

struct OdjBlob {
  uint32_t format = 0, cbBlob = 0, pBlob = 0;
  OdjWin7Blob* win7Blob = nullptr;     // format 1
  NdrPointer<OpPackage> package;       // format 2; other formats are not decoded

  static constexpr uint64_t kFixedSize = 12;
  void Unpack(NdrReader& reader, int flags);
};

struct OdjProvisionData {
  uint32_t version = 0, ulcBlobs = 0, blobsRef = 0;
  std::span<OdjBlob> blobs;  // as many as the data held, whatever ulcBlobs says

  static constexpr uint64_t kFixedSize = 12;
  void Unpack(NdrReader& reader, int flags);
};

// The whole blob: a type-serialised pointer to the provision data; null when that pointer is.
const OdjProvisionData* UnpackProvisionData(NdrReader& reader);

}  // namespace rz::djoin
