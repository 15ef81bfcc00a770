// Unpacking the domain-join structures, field by field in wire order.
#include "djoin/djoin_structures.h"

#include "common/exceptions.h"
#include "common/text/text_shape.h"

namespace rz::djoin {
namespace {

// Raises an EPelkException from format, filled with the size the fixed part announced and then the
// count actually found. Both are passed as signed 32-bit values.
[[noreturn]] void ThrowSizeMismatch(const char* format, uint32_t expected, uint32_t actual) {
  throw EPelkException(FormatText(format, static_cast<int32_t>(expected), static_cast<int32_t>(actual)));
}

constexpr const char* kBlobSizeMismatch = "Expected blob size and actual size differs: % - %";
constexpr const char* kGpoSizeMismatch = "Expected GPO data size and actual size differs: % - %";

// A blob's content: its deferred count, which must equal the size the fixed part announced, then
// exactly that many bytes, decoded by decode. Reading goes on after them whatever the decoding
// consumed, so that content the decoder does not know (an extension, a newer field) does not
// shift what follows.
template <class Decode>
void UnpackEmbedded(NdrReader& reader, uint32_t expectedSize, Decode&& decode) {
  // This count sits in the deferred part, long after the fixed part gave expectedSize. For
  // example, a cbBlob of 40 needs a 40 here, or the mismatch error names 40 and the count read.
  uint32_t count = reader.UnpackLong();
  if (count != expectedSize) ThrowSizeMismatch(kBlobSizeMismatch, expectedSize, count);
  // WithinNext caps every read by decode at these count bytes, then sets the position to their
  // end. Bytes the decoder left are skipped, and a decoder that wants more than count fails as out
  // of bounds.
  reader.WithinNext(count, decode);
}

// A zero referent is a null pointer, which has nothing in the deferred part, so nothing is read
// and the text stays empty. Any nonzero identifier reads one conformant varying string.
NdrText UnpackStringIf(NdrReader& reader, uint32_t referent) {
  return referent ? reader.UnpackString() : NdrText{};
}

}  // namespace

// Unlike the other blobs, whose content goes through UnpackEmbedded and is decoded, this one's
// bytes are only copied into the arena.
void OpBlob::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    cbBlob = reader.UnpackLong();
    pBlob = reader.UnpackPointer();
  }
  // A call with kNdrDeferred alone relies on cbBlob and pBlob from an earlier fixed pass over the
  // same object.
  if ((flags & kNdrDeferred) && pBlob) {
    uint32_t count = reader.UnpackLong();
    if (count != cbBlob) ThrowSizeMismatch(kBlobSizeMismatch, cbBlob, count);
    // UnpackBytes checks count against what remains before it copies. A count of 100 with 60 bytes
    // left raises out of bounds.
    bytes = reader.UnpackBytes(count);
  }
}

void OdjUnicodeString::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    // Both lengths are read only to move the cursor. The counts of the string itself, read in the
    // deferred pass, decide how many units are taken.
    reader.UnpackShort();  // length
    reader.UnpackShort();  // maximum length
    buffer = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) text = UnpackStringIf(reader, buffer);
}

// The three strings of this structure put their fixed parts before the GUID and the SID pointer.
// Their strings come back, in the same order and before the SID, in the deferred pass, which
// follows the order of the pointers.
void OdjDnsDomainInfo::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    name.Unpack(reader, kNdrFixed);
    dnsDomainName.Unpack(reader, kNdrFixed);
    dnsForestName.Unpack(reader, kNdrFixed);
    domainGuid = reader.UnpackGuid();
    sidRef = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) {
    name.Unpack(reader, kNdrDeferred);
    dnsDomainName.Unpack(reader, kNdrDeferred);
    dnsForestName.Unpack(reader, kNdrDeferred);
    // Unlike the SID of the join part, which is a string, this SID is binary: a count N, then 8 +
    // 4N bytes.
    if (sidRef) sid = reader.UnpackSid();
  }
}

// The deferred strings must be read in the order of their pointers. Swapping two reads would put
// one string's text into another's field.
void OdjDcInfo::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    dcNameRef = reader.UnpackPointer();
    dcAddressRef = reader.UnpackPointer();
    dcAddressType = reader.UnpackLong();
    domainGuid = reader.UnpackGuid();
    domainNameRef = reader.UnpackPointer();
    dnsForestNameRef = reader.UnpackPointer();
    // this->flags is the structure's own field; the bare flags is the parameter that chooses the
    // pass.
    this->flags = reader.UnpackLong();
    dcSiteNameRef = reader.UnpackPointer();
    clientSiteNameRef = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) {
    dcName = UnpackStringIf(reader, dcNameRef);
    dcAddress = UnpackStringIf(reader, dcAddressRef);
    domainName = UnpackStringIf(reader, domainNameRef);
    dnsForestName = UnpackStringIf(reader, dnsForestNameRef);
    dcSiteName = UnpackStringIf(reader, dcSiteNameRef);
    clientSiteName = UnpackStringIf(reader, clientSiteNameRef);
  }
}

void OdjWin7Blob::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    domainRef = reader.UnpackPointer();
    machineNameRef = reader.UnpackPointer();
    machinePasswordRef = reader.UnpackPointer();
    // This fourth long is read only to keep the cursor on the wire layout; its value is dropped.
    reader.UnpackLong();  // not used
    dnsDomainInfo.Unpack(reader, kNdrFixed);
    dcInfo.Unpack(reader, kNdrFixed);
    options = reader.UnpackLong();
  }
  if (flags & kNdrDeferred) {
    domain = UnpackStringIf(reader, domainRef);
    machineName = UnpackStringIf(reader, machineNameRef);
    machinePassword = UnpackStringIf(reader, machinePasswordRef);
    // The deferred parts of the nested structures come after this structure's three strings,
    // because their pointers come after those three in the fixed part.
    dnsDomainInfo.Unpack(reader, kNdrDeferred);
    dcInfo.Unpack(reader, kNdrDeferred);
  }
}

void OpJoinProv3Part::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    rid = reader.UnpackLong();
    sidRef = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) sid = UnpackStringIf(reader, sidRef);
}

// Each element has three pointers. Their pointees are read in the deferred pass in pointer order:
// key path, value name, then data.
void OpPolicyElement::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    keyPathRef = reader.UnpackPointer();
    valueNameRef = reader.UnpackPointer();
    valueType = reader.UnpackLong();
    cbValueData = reader.UnpackLong();
    valueDataRef = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) {
    keyPath = UnpackStringIf(reader, keyPathRef);
    valueName = UnpackStringIf(reader, valueNameRef);
    // The value's length appears twice: cbValueData in the fixed part and a conformance count
    // here. They must agree, for example 12 and 12, or the GPO size error is raised.
    if (valueDataRef) {
      uint32_t count = reader.UnpackLong();
      if (count != cbValueData) ThrowSizeMismatch(kGpoSizeMismatch, cbValueData, count);
      valueData = reader.UnpackBytes(count);
    }
  }
}

// cElements is kept, but the array takes its length from its own conformance count, so the two can
// differ.
void OpPolicyElementList::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    sourceRef = reader.UnpackPointer();
    rootKeyId = reader.UnpackLong();
    cElements = reader.UnpackLong();
    elementsRef = reader.UnpackPointer();
  }
  if (flags & kNdrDeferred) {
    source = UnpackStringIf(reader, sourceRef);
    if (elementsRef) elements = UnpackConformantArray<OpPolicyElement>(reader);
  }
}

void OpPackagePart::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    partType = reader.UnpackGuid();
    this->flags = reader.UnpackLong();
    cbBlob = reader.UnpackLong();
    pBlob = reader.UnpackPointer();
    extension.Unpack(reader, kNdrFixed);
  }
  if (flags & kNdrDeferred) {
    if (pBlob) {
      // The content of a part is itself type-serialised, with its own header, and partType picks
      // the decoder. For a part type none of the three matches, all three fields stay null and
      // WithinNext skips the bytes.
      UnpackEmbedded(reader, cbBlob, [&] {
        if (partType == kPartTypeWin7Blob) {
          // The Win7 blob is decoded as the structure itself, placed in the arena, whereas the
          // other two parts are decoded through NdrPointer. For those, a zero referent leaves the
          // value null.
          win7Blob = reader.Memory().New<OdjWin7Blob>(1).data();
          UnpackSerialized(reader, *win7Blob);
        } else if (partType == kPartTypeJoinProv3) {
          UnpackSerialized(reader, joinProv3);
        } else if (partType == kPartTypePolicy) {
          UnpackSerialized(reader, policy);
        }
      });
    }
    // The deferred bytes of the extension come after the content of the blob, matching the order
    // of their fields in the fixed part.
    extension.Unpack(reader, kNdrDeferred);
  }
}

void OpPackage::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    // The encryption type and the decrypted size are stored but never consulted; the wrapped bytes
    // are decoded as a plain part collection.
    encryptionType = reader.UnpackGuid();
    encryptionContext.Unpack(reader, kNdrFixed);
    cbWrapped = reader.UnpackLong();
    pWrapped = reader.UnpackPointer();
    cbDecryptedPartCollection = reader.UnpackLong();
    extension.Unpack(reader, kNdrFixed);
  }
  if (flags & kNdrDeferred) {
    encryptionContext.Unpack(reader, kNdrDeferred);
    if (pWrapped) UnpackEmbedded(reader, cbWrapped, [&] { UnpackSerialized(reader, partCollection); });
    extension.Unpack(reader, kNdrDeferred);
  }
}

void OdjBlob::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    format = reader.UnpackLong();
    cbBlob = reader.UnpackLong();
    pBlob = reader.UnpackPointer();
  }
  if ((flags & kNdrDeferred) && pBlob) {
    UnpackEmbedded(reader, cbBlob, [&] {
      // Formats other than 1 and 2 leave both fields null, and WithinNext skips their bytes.
      if (format == kOdjFormatWin7Blob) {
        win7Blob = reader.Memory().New<OdjWin7Blob>(1).data();
        UnpackSerialized(reader, *win7Blob);
      } else if (format == kOdjFormatPackage) {
        UnpackSerialized(reader, package);
      }
    });
  }
}

void OdjProvisionData::Unpack(NdrReader& reader, int flags) {
  if (flags & kNdrFixed) {
    version = reader.UnpackLong();
    ulcBlobs = reader.UnpackLong();
    blobsRef = reader.UnpackPointer();
  }
  // The number of blobs comes from the array's own conformance count, so blobs.size() can differ
  // from ulcBlobs.
  if ((flags & kNdrDeferred) && blobsRef) blobs = UnpackConformantArray<OdjBlob>(reader);
}

// Reads the header, the referent, then the provision data. Every record lives in the reader's
// MemoryContext, so the returned pointer is valid only as long as that arena lives.
const OdjProvisionData* UnpackProvisionData(NdrReader& reader) {
  NdrPointer<OdjProvisionData> root;
  UnpackSerialized(reader, root);
  return root.value;
}

}  // namespace rz::djoin
