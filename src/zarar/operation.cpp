/*
 * Maps a transfer record to JSON and decides whether a record is consistent. validateOperation
 * runs the rules in a fixed order and returns the first failure, with helpers for the generation,
 * the spool binding and the partial path. The order matters: the operation ID is proved canonical
 * before the partial path is derived from it. Nothing here changes a record or touches the disk.
 */
#include "zarar/operation.h"

#include "base/text.h"
#include "base/timestamp.h"

namespace vantle::zarar {

const JsonRecord<Operation>& Operation::jsonRecord() {
  using P = JsonPresence;
  // Built on the first call and shared by later ones; the language makes that first initialisation
  // thread-safe. The quoted names are the stored format, so renaming one breaks the reading of
  // records already on disk.
  static const JsonRecord<Operation> record{
      member("schema", &Operation::Schema),
      member("operation_id", &Operation::OperationID),
      member("server_id", &Operation::ServerID),
      member("direction", &Operation::Direction),
      member("logical_repo_id", &Operation::LogicalRepoID),
      member("logical_path", &Operation::LogicalPath),
      member("generation_id", &Operation::GenerationID),
      member("identity", &Operation::Identity, P::OmitEmpty),
      member("revision", &Operation::Revision, P::OmitEmpty),
      member("confirmation_token", &Operation::ConfirmationToken, P::OmitEmpty),
      member("source_path", &Operation::SourcePath, P::OmitEmpty),
      member("spool_root", &Operation::SpoolRoot, P::OmitEmpty),
      member("spool_volume_id", &Operation::SpoolVolumeID, P::OmitEmpty),
      member("spool_device_id", &Operation::SpoolDeviceID, P::OmitEmpty),
      member("reserved_bytes", &Operation::ReservedBytes, P::OmitEmpty),
      member("destination_path", &Operation::DestinationPath, P::OmitEmpty),
      member("partial_path", &Operation::PartialPath, P::OmitEmpty),
      member("state", &Operation::State),
      member("bytes_have", &Operation::BytesHave),
      member("published_revision", &Operation::PublishedRevision, P::OmitEmpty),
      member("last_error", &Operation::LastError, P::OmitEmpty),
      member("created_at", &Operation::CreatedAt),
      member("updated_at", &Operation::UpdatedAt),
  };
  return record;
}

const Error ErrForeignRecord = Error::New("Zarar record names files other than its own");

// For "/data/a.bin" and operation ID X the result is "/data/a.bin.vantle-zarar-X.partial", in the
// same directory as the destination. validatePartialPath compares with this text exactly, so a
// changed pattern makes stored downloads fail validation.
std::string partialPathFor(const std::string& destinationPath, const std::string& operationID) {
  return destinationPath + ".vantle-zarar-" + operationID + ".partial";
}

namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// A download may lack its generation ID while quoting, or after failing or being cancelled, and
// then it must have no identity either. In other cases the ID must be a canonical UUID.
Error validateGeneration(const Operation& op) {
  if (op.GenerationID.empty()) {
    bool unknownYet =
        op.Direction == DirectionGet &&
        (op.State == state::Quoting || op.State == state::Failed || op.State == state::Cancelled) &&
        !op.Identity;
    if (!unknownYet) return Error::New("invalid empty Zarar generation ID");
    return {};
  }
  if (!isCanonicalUUID(op.GenerationID)) return Error::New("invalid Zarar generation ID");
  return {};
}

// The four spool fields stand or fall together. A v1 record has none of them, a v2 upload has them
// all, and a v2 download has none.
Error validateSpoolBinding(const Operation& op) {
  if (op.Schema == LegacyOperationSchema) {
    if (!op.SpoolRoot.empty() || !op.SpoolVolumeID.empty() || !op.SpoolDeviceID.empty() ||
        op.ReservedBytes != 0) {
      return Error::New("legacy Zarar operation cannot contain a spool binding");
    }
    return {};
  }
  if (!op.SpoolRoot.empty()) {
    // A reservation covers at least 1 byte and at most MaxGenerationSize, the same range that an
    // identity's expected size must meet.
    if (op.Direction != DirectionPut || !op.SpoolRoot.starts_with('/') || blank(op.SpoolVolumeID) ||
        blank(op.SpoolDeviceID) || op.ReservedBytes < 1 || op.ReservedBytes > MaxGenerationSize) {
      return Error::New("invalid Zarar spool binding");
    }
    return {};
  }
  // There is no root here, so a leftover volume, device or reservation is half a binding. This is
  // tested before the direction, so such an upload is reported as incomplete rather than as having
  // no binding.
  if (!op.SpoolVolumeID.empty() || !op.SpoolDeviceID.empty() || op.ReservedBytes != 0) {
    return Error::New("incomplete Zarar spool binding");
  }
  if (op.Direction == DirectionPut) return Error::New("Zarar PUT operation has no spool binding");
  return {};
}

// An upload has no partial file; a download's is the derived one, never another file that a
// resume would delete or a confirmation would overwrite.
Error validatePartialPath(const Operation& op) {
  // A download with a relative destination fails here too, and with the same ErrForeignRecord
  // cause, even if its partial path matches the derived one.
  bool derived = op.Direction == DirectionPut
                     ? op.PartialPath.empty()
                     : op.DestinationPath.starts_with('/') &&
                           op.PartialPath == partialPathFor(op.DestinationPath, op.OperationID);
  if (!derived) return Error::WithCause("invalid Zarar partial path", ErrForeignRecord);
  return {};
}

}  // namespace

Error validateOperation(const Operation& op) {
  if (op.Schema != OperationSchema && op.Schema != LegacyOperationSchema) {
    return Error::New("unsupported Zarar operation schema");
  }
  if (!isCanonicalUUID(op.OperationID) || blank(op.ServerID)) {
    return Error::New("invalid Zarar operation identity");
  }
  if (!isCanonicalUUID(op.LogicalRepoID) || ValidateLogicalPath(op.LogicalPath).failed()) {
    return Error::New("invalid Zarar logical target");
  }
  if (Error err = validateGeneration(op)) return err;
  // The identity repeats three fields of the record, and both copies must agree. One without a
  // generation ID never gets this far, because validateGeneration has already refused it.
  if (op.Identity) {
    const Identity& id = *op.Identity;
    if (id.LogicalRepoID != op.LogicalRepoID || id.LogicalPath != op.LogicalPath ||
        id.GenerationID != op.GenerationID || id.Validate().failed()) {
      return Error::New("invalid Zarar operation content identity");
    }
  }
  if (Error err = validateSpoolBinding(op)) return err;
  if (!parseRFC3339(op.CreatedAt)) return Error::New("invalid Zarar operation timestamp");
  return validatePartialPath(op);
}

}  // namespace vantle::zarar
