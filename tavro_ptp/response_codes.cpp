// The names of the PTP response codes, from the standard's table (ISO 15740,
// PTP 1.1), for messages that tell people why a camera refused.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "tavro/constants.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro {

namespace {

constexpr std::array<std::pair<std::uint16_t, std::string_view>, 36> kResponseNames = {{
    {PTP_RC_Undefined, "Undefined"},
    {PTP_RC_OK, "OK"},
    {PTP_RC_GeneralError, "GeneralError"},
    {PTP_RC_SessionNotOpen, "SessionNotOpen"},
    {PTP_RC_InvalidTransactionID, "InvalidTransactionID"},
    {PTP_RC_OperationNotSupported, "OperationNotSupported"},
    {PTP_RC_ParameterNotSupported, "ParameterNotSupported"},
    {PTP_RC_IncompleteTransfer, "IncompleteTransfer"},
    {PTP_RC_InvalidStorageID, "InvalidStorageID"},
    {PTP_RC_InvalidObjectHandle, "InvalidObjectHandle"},
    {PTP_RC_DevicePropNotSupported, "DevicePropNotSupported"},
    {PTP_RC_InvalidObjectFormatCode, "InvalidObjectFormatCode"},
    {PTP_RC_StoreFull, "StoreFull"},
    {PTP_RC_ObjectWriteProtected, "ObjectWriteProtected"},
    {PTP_RC_StoreReadOnly, "StoreReadOnly"},
    {PTP_RC_AccessDenied, "AccessDenied"},
    {PTP_RC_NoThumbnailPresent, "NoThumbnailPresent"},
    {PTP_RC_SelfTestFailed, "SelfTestFailed"},
    {PTP_RC_PartialDeletion, "PartialDeletion"},
    {PTP_RC_StoreNotAvailable, "StoreNotAvailable"},
    {PTP_RC_SpecificationByFormatUnsupported, "SpecificationByFormatUnsupported"},
    {PTP_RC_NoValidObjectInfo, "NoValidObjectInfo"},
    {PTP_RC_InvalidCodeFormat, "InvalidCodeFormat"},
    {PTP_RC_UnknownVendorCode, "UnknownVendorCode"},
    {PTP_RC_CaptureAlreadyTerminated, "CaptureAlreadyTerminated"},
    {PTP_RC_DeviceBusy, "DeviceBusy"},
    {PTP_RC_InvalidParentObject, "InvalidParentObject"},
    {PTP_RC_InvalidDevicePropFormat, "InvalidDevicePropFormat"},
    {PTP_RC_InvalidDevicePropValue, "InvalidDevicePropValue"},
    {PTP_RC_InvalidParameter, "InvalidParameter"},
    {PTP_RC_SessionAlreadyOpen, "SessionAlreadyOpen"},
    {PTP_RC_TransactionCancelled, "TransactionCancelled"},
    {PTP_RC_SpecificationOfDestinationUnsupported, "SpecificationOfDestinationUnsupported"},
    {PTP_RC_InvalidEnumHandle, "InvalidEnumHandle"},
    {PTP_RC_NoStreamEnabled, "NoStreamEnabled"},
    {PTP_RC_InvalidDataSet, "InvalidDataSet"},
}};

}  // namespace

std::string_view response_code_name(std::uint16_t code) {
  for (const auto& [value, name] : kResponseNames) {
    if (value == code) return name;
  }
  return {};
}

std::string describe_response_code(std::uint16_t code) {
  const std::string_view name = response_code_name(code);
  if (name.empty()) return fmt::format("0x{:04X}", code);
  return fmt::format("0x{:04X} {}", code, name);
}

}  // namespace tavro
