// PTP and Panasonic protocol constants of the driver, complete. Protocol
// codes keep the upper-case names of the protocol's tables (PTP_OC_ for
// operations, PTP_RC_ responses, PTP_OFC_ object formats, PTP_DPC_ device
// properties); the driver's other constants are kCamelCase where they are
// defined.
#pragma once

#include <cstdint>

namespace tavro {

inline constexpr std::uint16_t PANASONIC_VENDOR_ID = 0x04DA;

inline constexpr std::uint16_t PTP_USB_CONTAINER_COMMAND = 0x0001;
inline constexpr std::uint16_t PTP_USB_CONTAINER_DATA = 0x0002;
inline constexpr std::uint16_t PTP_USB_CONTAINER_RESPONSE = 0x0003;
inline constexpr std::uint16_t PTP_USB_CONTAINER_EVENT = 0x0004;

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

// Every storage, in a storage ID; the root, as a parent handle; every object
// whatever its folder, as a parent handle (a flat listing).
inline constexpr std::uint32_t PTP_ALL_STORAGES = 0xFFFFFFFF;
inline constexpr std::uint32_t PTP_TOP_LEVEL = 0xFFFFFFFF;
inline constexpr std::uint32_t PTP_ANY_PARENT = 0x00000000;

inline constexpr std::uint32_t PTP_DPC_BatteryLevel = 0x5001;

inline constexpr std::uint16_t PTP_OFC_Folder = 0x3001;
inline constexpr std::uint16_t PTP_OFC_EXIF_JPEG = 0x3801;
inline constexpr std::uint16_t PTP_OFC_RAW = 0x3800;

inline constexpr std::uint16_t PANASONIC_OC_GetPropertyDesc = 0x9108;
inline constexpr std::uint16_t PANASONIC_OC_GetPropertyValue = 0x9402;
inline constexpr std::uint16_t PANASONIC_OC_SetPropertyValue = 0x9403;
inline constexpr std::uint16_t PANASONIC_OC_Capture = 0x9404;
inline constexpr std::uint16_t PANASONIC_OC_GetLiveViewFrame = 0x9706;

inline constexpr std::uint32_t PANASONIC_CAPTURE_SINGLE = 0x03000011;
inline constexpr std::uint32_t PANASONIC_CAPTURE_BULB_START = 0x03000012;
inline constexpr std::uint32_t PANASONIC_CAPTURE_BULB_STOP = 0x03000013;

inline constexpr std::uint32_t SHUTTER_BULB = 0xFFFFFFFF;
// The shutter property's flag for exposures of 1 s and longer (in ms below it).
inline constexpr std::uint32_t PANASONIC_SHUTTER_LONG_FLAG = 0x80000000;
// The ISO property's value for auto ISO.
inline constexpr std::uint32_t PANASONIC_ISO_AUTO = 0x10000064;

inline constexpr std::uint32_t PANASONIC_PROP_ISO = 0x02000021;
inline constexpr std::uint32_t PANASONIC_PROP_SHUTTER = 0x02000031;
inline constexpr std::uint32_t PANASONIC_PROP_APERTURE = 0x02000041;
inline constexpr std::uint32_t PANASONIC_PROP_DRIVE_MODE = 0x02000081;

// The camera's event for each object it has stored on its card.
inline constexpr std::uint16_t PANASONIC_EVT_OBJECT_STORED = 0xC108;

// The PTP response codes (ISO 15740, PTP 1.1), by their names in the
// standard's table; describe_response_code prints a code with its name.
inline constexpr std::uint16_t PTP_RC_Undefined = 0x2000;
inline constexpr std::uint16_t PTP_RC_OK = 0x2001;
inline constexpr std::uint16_t PTP_RC_GeneralError = 0x2002;
inline constexpr std::uint16_t PTP_RC_SessionNotOpen = 0x2003;
inline constexpr std::uint16_t PTP_RC_InvalidTransactionID = 0x2004;
inline constexpr std::uint16_t PTP_RC_OperationNotSupported = 0x2005;
inline constexpr std::uint16_t PTP_RC_ParameterNotSupported = 0x2006;
inline constexpr std::uint16_t PTP_RC_IncompleteTransfer = 0x2007;
inline constexpr std::uint16_t PTP_RC_InvalidStorageID = 0x2008;
inline constexpr std::uint16_t PTP_RC_InvalidObjectHandle = 0x2009;
inline constexpr std::uint16_t PTP_RC_DevicePropNotSupported = 0x200A;
inline constexpr std::uint16_t PTP_RC_InvalidObjectFormatCode = 0x200B;
inline constexpr std::uint16_t PTP_RC_StoreFull = 0x200C;
inline constexpr std::uint16_t PTP_RC_ObjectWriteProtected = 0x200D;
inline constexpr std::uint16_t PTP_RC_StoreReadOnly = 0x200E;
inline constexpr std::uint16_t PTP_RC_AccessDenied = 0x200F;
inline constexpr std::uint16_t PTP_RC_NoThumbnailPresent = 0x2010;
inline constexpr std::uint16_t PTP_RC_SelfTestFailed = 0x2011;
inline constexpr std::uint16_t PTP_RC_PartialDeletion = 0x2012;
inline constexpr std::uint16_t PTP_RC_StoreNotAvailable = 0x2013;
inline constexpr std::uint16_t PTP_RC_SpecificationByFormatUnsupported = 0x2014;
inline constexpr std::uint16_t PTP_RC_NoValidObjectInfo = 0x2015;
inline constexpr std::uint16_t PTP_RC_InvalidCodeFormat = 0x2016;
inline constexpr std::uint16_t PTP_RC_UnknownVendorCode = 0x2017;
inline constexpr std::uint16_t PTP_RC_CaptureAlreadyTerminated = 0x2018;
inline constexpr std::uint16_t PTP_RC_DeviceBusy = 0x2019;
inline constexpr std::uint16_t PTP_RC_InvalidParentObject = 0x201A;
inline constexpr std::uint16_t PTP_RC_InvalidDevicePropFormat = 0x201B;
inline constexpr std::uint16_t PTP_RC_InvalidDevicePropValue = 0x201C;
inline constexpr std::uint16_t PTP_RC_InvalidParameter = 0x201D;
inline constexpr std::uint16_t PTP_RC_SessionAlreadyOpen = 0x201E;
inline constexpr std::uint16_t PTP_RC_TransactionCancelled = 0x201F;
inline constexpr std::uint16_t PTP_RC_SpecificationOfDestinationUnsupported = 0x2020;
inline constexpr std::uint16_t PTP_RC_InvalidEnumHandle = 0x2021;
inline constexpr std::uint16_t PTP_RC_NoStreamEnabled = 0x2022;
inline constexpr std::uint16_t PTP_RC_InvalidDataSet = 0x2023;

}  // namespace tavro
