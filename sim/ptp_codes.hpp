// The PTP (ISO 15740) and Panasonic codes the simulated camera answers to.
// Kept apart from the driver's table on purpose: the camera decodes what the
// host sends by its own reading of the protocol.
#pragma once

#include <cstdint>

namespace tavro::sim::ptp {

// Container types.
inline constexpr std::uint16_t PTP_USB_CONTAINER_COMMAND = 1;
inline constexpr std::uint16_t PTP_USB_CONTAINER_DATA = 2;
inline constexpr std::uint16_t PTP_USB_CONTAINER_RESPONSE = 3;
inline constexpr std::uint16_t PTP_USB_CONTAINER_EVENT = 4;
inline constexpr std::size_t PTP_USB_HEADER_SIZE = 12;

// Standard operations.
inline constexpr std::uint16_t PTP_OC_GetDeviceInfo = 0x1001;
inline constexpr std::uint16_t PTP_OC_OpenSession = 0x1002;
inline constexpr std::uint16_t PTP_OC_CloseSession = 0x1003;
inline constexpr std::uint16_t PTP_OC_GetStorageIDs = 0x1004;
inline constexpr std::uint16_t PTP_OC_GetStorageInfo = 0x1005;
inline constexpr std::uint16_t PTP_OC_GetObjectHandles = 0x1007;
inline constexpr std::uint16_t PTP_OC_GetObjectInfo = 0x1008;
inline constexpr std::uint16_t PTP_OC_GetObject = 0x1009;
inline constexpr std::uint16_t PTP_OC_DeleteObject = 0x100B;
inline constexpr std::uint16_t PTP_OC_FormatStore = 0x100F;
inline constexpr std::uint16_t PTP_OC_GetDevicePropValue = 0x1015;

// Panasonic operations.
inline constexpr std::uint16_t PANASONIC_OC_GetPropertyValue = 0x9402;
inline constexpr std::uint16_t PANASONIC_OC_SetPropertyValue = 0x9403;
inline constexpr std::uint16_t PANASONIC_OC_Capture = 0x9404;
inline constexpr std::uint16_t PANASONIC_OC_GetLiveViewFrame = 0x9706;

// Release sub-codes (the one parameter of PANASONIC_OC_Capture).
inline constexpr std::uint32_t PANASONIC_CAPTURE_SINGLE = 0x03000011;
inline constexpr std::uint32_t PANASONIC_CAPTURE_BULB_START = 0x03000012;
inline constexpr std::uint32_t PANASONIC_CAPTURE_BULB_STOP = 0x03000013;

// Panasonic properties and their special values.
inline constexpr std::uint32_t PANASONIC_PROP_ISO = 0x02000021;
inline constexpr std::uint32_t PANASONIC_PROP_SHUTTER = 0x02000031;
inline constexpr std::uint32_t PANASONIC_PROP_APERTURE = 0x02000041;
inline constexpr std::uint32_t PANASONIC_PROP_DRIVE_MODE = 0x02000081;
inline constexpr std::uint32_t PANASONIC_ISO_AUTO = 0x10000064;
inline constexpr std::uint32_t PANASONIC_SHUTTER_BULB = 0xFFFFFFFF;
inline constexpr std::uint32_t PANASONIC_SHUTTER_LONG = 0x80000000;  // OR milliseconds

// Standard device property.
inline constexpr std::uint16_t PTP_DPC_BatteryLevel = 0x5001;

// Events.
inline constexpr std::uint16_t PANASONIC_EC_ObjectStored = 0xC108;

// Object formats and association types.
inline constexpr std::uint16_t PTP_OFC_Undefined = 0x3000;
inline constexpr std::uint16_t PTP_OFC_Folder = 0x3001;
inline constexpr std::uint16_t PTP_OFC_RAW = 0x3800;
inline constexpr std::uint16_t PTP_OFC_EXIF_JPEG = 0x3801;
inline constexpr std::uint16_t PTP_OFC_JFIF = 0x3808;
inline constexpr std::uint16_t PTP_AT_GenericFolder = 0x0001;

// Storage dataset values.
inline constexpr std::uint16_t PTP_ST_RemovableRAM = 0x0004;
inline constexpr std::uint16_t PTP_FST_GenericHierarchical = 0x0002;
inline constexpr std::uint16_t PTP_AC_ReadWrite = 0x0000;

// Wildcards of GetObjectHandles and DeleteObject.
inline constexpr std::uint32_t PTP_HANDLE_ALL = 0xFFFFFFFF;
inline constexpr std::uint32_t PTP_PARENT_ROOT = 0xFFFFFFFF;
inline constexpr std::uint32_t PTP_STORAGE_ALL = 0xFFFFFFFF;

// Response codes.
inline constexpr std::uint16_t PTP_RC_OK = 0x2001;
inline constexpr std::uint16_t PTP_RC_GeneralError = 0x2002;
inline constexpr std::uint16_t PTP_RC_SessionNotOpen = 0x2003;
inline constexpr std::uint16_t PTP_RC_InvalidTransactionID = 0x2004;
inline constexpr std::uint16_t PTP_RC_OperationNotSupported = 0x2005;
inline constexpr std::uint16_t PTP_RC_ParameterNotSupported = 0x2006;
inline constexpr std::uint16_t PTP_RC_InvalidStorageID = 0x2008;
inline constexpr std::uint16_t PTP_RC_InvalidObjectHandle = 0x2009;
inline constexpr std::uint16_t PTP_RC_DevicePropNotSupported = 0x200A;
inline constexpr std::uint16_t PTP_RC_StoreFull = 0x200C;
inline constexpr std::uint16_t PTP_RC_AccessDenied = 0x200F;
inline constexpr std::uint16_t PTP_RC_StoreNotAvailable = 0x2013;
inline constexpr std::uint16_t PTP_RC_DeviceBusy = 0x2019;
inline constexpr std::uint16_t PTP_RC_InvalidParentObject = 0x201A;
inline constexpr std::uint16_t PTP_RC_InvalidDevicePropFormat = 0x201B;
inline constexpr std::uint16_t PTP_RC_InvalidDevicePropValue = 0x201C;
inline constexpr std::uint16_t PTP_RC_InvalidParameter = 0x201D;
inline constexpr std::uint16_t PTP_RC_SessionAlreadyOpen = 0x201E;
// Panasonic's vendor refusal, as some bodies answer a write the dial forbids.
inline constexpr std::uint16_t PANASONIC_RC_Refused = 0xA001;

}  // namespace tavro::sim::ptp
