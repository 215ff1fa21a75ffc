#include "zarar/operation.h"

#include "base/text.h"
#include "base/timestamp.h"

namespace vantle::zarar {

const JsonRecord<Operation>& Operation::jsonRecord() {
  using P = JsonPresence;
  static const JsonRecord<Operation> record{
      member("schema", &Operation::schema),
      member("operation_id", &Operation::operationID),
      member("server_id", &Operation::serverID),
      member("direction", &Operation::direction),
      member("logical_repo_id", &Operation::logicalRepoID),
      member("logical_path", &Operation::logicalPath),
      member("generation_id", &Operation::generationID),
      member("identity", &Operation::identity, P::OmitEmpty),
      member("revision", &Operation::revision, P::OmitEmpty),
      member("confirmation_token", &Operation::confirmationToken, P::OmitEmpty),
      member("source_path", &Operation::sourcePath, P::OmitEmpty),
      member("spool_root", &Operation::spoolRoot, P::OmitEmpty),
      member("spool_volume_id", &Operation::spoolVolumeID, P::OmitEmpty),
      member("spool_device_id", &Operation::spoolDeviceID, P::OmitEmpty),
      member("reserved_bytes", &Operation::reservedBytes, P::OmitEmpty),
      member("destination_path", &Operation::destinationPath, P::OmitEmpty),
      member("partial_path", &Operation::partialPath, P::OmitEmpty),
      member("state", &Operation::state),
      member("bytes_have", &Operation::bytesHave),
      member("published_revision", &Operation::publishedRevision, P::OmitEmpty),
      member("last_error", &Operation::lastError, P::OmitEmpty),
      member("created_at", &Operation::createdAt),
      member("updated_at", &Operation::updatedAt),
  };
  return record;
}

const Error ErrForeignRecord = Error::New("Zarar record names files other than its own");

std::string partialPathFor(const std::string& destinationPath, const std::string& operationID) {
  return destinationPath + ".vantle-zarar-" + operationID + ".partial";
}

namespace {

bool blank(std::string_view s) { return trimSpace(s).empty(); }

Error validateGeneration(const Operation& op) {
  if (op.generationID.empty()) {
    bool unknownYet =
        op.direction == DirectionGet &&
        (op.state == state::Quoting || op.state == state::Failed || op.state == state::Cancelled) &&
        !op.identity;
    if (!unknownYet) return Error::New("invalid empty Zarar generation ID");
    return {};
  }
  if (!isCanonicalUUID(op.generationID)) return Error::New("invalid Zarar generation ID");
  return {};
}

Error validateSpoolBinding(const Operation& op) {
  if (op.schema == LegacyOperationSchema) {
    if (!op.spoolRoot.empty() || !op.spoolVolumeID.empty() || !op.spoolDeviceID.empty() ||
        op.reservedBytes != 0) {
      return Error::New("legacy Zarar operation cannot contain a spool binding");
    }
    return {};
  }
  if (!op.spoolRoot.empty()) {
    if (op.direction != DirectionPut || !op.spoolRoot.starts_with('/') || blank(op.spoolVolumeID) ||
        blank(op.spoolDeviceID) || op.reservedBytes < 1 || op.reservedBytes > MaxGenerationSize) {
      return Error::New("invalid Zarar spool binding");
    }
    return {};
  }
  if (!op.spoolVolumeID.empty() || !op.spoolDeviceID.empty() || op.reservedBytes != 0) {
    return Error::New("incomplete Zarar spool binding");
  }
  if (op.direction == DirectionPut) return Error::New("Zarar PUT operation has no spool binding");
  return {};
}

// An upload has no partial file; a download's is the derived one, never another file that a
// resume would delete or a confirmation would overwrite.
Error validatePartialPath(const Operation& op) {
  bool derived = op.direction == DirectionPut
                     ? op.partialPath.empty()
                     : op.destinationPath.starts_with('/') &&
                           op.partialPath == partialPathFor(op.destinationPath, op.operationID);
  if (!derived) return Error::WithCause("invalid Zarar partial path", ErrForeignRecord);
  return {};
}

}  // namespace

Error validateOperation(const Operation& op) {
  if (op.schema != OperationSchema && op.schema != LegacyOperationSchema) {
    return Error::New("unsupported Zarar operation schema");
  }
  if (!isCanonicalUUID(op.operationID) || blank(op.serverID)) {
    return Error::New("invalid Zarar operation identity");
  }
  if (!isCanonicalUUID(op.logicalRepoID) || ValidateLogicalPath(op.logicalPath).failed()) {
    return Error::New("invalid Zarar logical target");
  }
  if (Error err = validateGeneration(op)) return err;
  if (op.identity) {
    const Identity& id = *op.identity;
    if (id.logicalRepoID != op.logicalRepoID || id.logicalPath != op.logicalPath ||
        id.generationID != op.generationID || id.Validate().failed()) {
      return Error::New("invalid Zarar operation content identity");
    }
  }
  if (Error err = validateSpoolBinding(op)) return err;
  if (!parseRFC3339(op.createdAt)) return Error::New("invalid Zarar operation timestamp");
  return validatePartialPath(op);
}

}  // namespace vantle::zarar
