-- Wireshark dissector for PTP (Picture Transfer Protocol) over USB, the
-- still-image class: the containers of the bulk pipes and the events of the
-- interrupt pipe, with the names of operations, responses, events and
-- properties (the PTP standard's and Panasonic's).
--
--   tshark -X lua_script:tavro_ptp.lua -r session.pcapng
--   wireshark -X lua_script:/usr/local/share/tavro/wireshark/tavro_ptp.lua
--
-- or copy the file to Wireshark's personal plugins folder
-- (~/.local/lib/wireshark/plugins/ on Linux and macOS).

local ptp = Proto("ptpusb", "PTP over USB")

local container_types = { [1] = "Command", [2] = "Data", [3] = "Response", [4] = "Event" }

local operations = {
  [0x1001] = "GetDeviceInfo", [0x1002] = "OpenSession", [0x1003] = "CloseSession",
  [0x1004] = "GetStorageIDs", [0x1005] = "GetStorageInfo", [0x1006] = "GetNumObjects",
  [0x1007] = "GetObjectHandles", [0x1008] = "GetObjectInfo", [0x1009] = "GetObject",
  [0x100A] = "GetThumb", [0x100B] = "DeleteObject", [0x100C] = "SendObjectInfo",
  [0x100D] = "SendObject", [0x100E] = "InitiateCapture", [0x100F] = "FormatStore",
  [0x1010] = "ResetDevice", [0x1011] = "SelfTest", [0x1012] = "SetObjectProtection",
  [0x1013] = "PowerDown", [0x1014] = "GetDevicePropDesc", [0x1015] = "GetDevicePropValue",
  [0x1016] = "SetDevicePropValue", [0x1017] = "ResetDevicePropValue",
  [0x1018] = "TerminateOpenCapture", [0x1019] = "MoveObject", [0x101A] = "CopyObject",
  [0x101B] = "GetPartialObject", [0x101C] = "InitiateOpenCapture",
  [0x9108] = "Panasonic GetPropertyDesc", [0x9402] = "Panasonic GetPropertyValue",
  [0x9403] = "Panasonic SetPropertyValue", [0x9404] = "Panasonic Capture",
  [0x9706] = "Panasonic GetLiveViewFrame",
}

local responses = {
  [0x2000] = "Undefined", [0x2001] = "OK", [0x2002] = "GeneralError",
  [0x2003] = "SessionNotOpen", [0x2004] = "InvalidTransactionID",
  [0x2005] = "OperationNotSupported", [0x2006] = "ParameterNotSupported",
  [0x2007] = "IncompleteTransfer", [0x2008] = "InvalidStorageID",
  [0x2009] = "InvalidObjectHandle", [0x200A] = "DevicePropNotSupported",
  [0x200B] = "InvalidObjectFormatCode", [0x200C] = "StoreFull",
  [0x200D] = "ObjectWriteProtected", [0x200E] = "StoreReadOnly", [0x200F] = "AccessDenied",
  [0x2010] = "NoThumbnailPresent", [0x2011] = "SelfTestFailed", [0x2012] = "PartialDeletion",
  [0x2013] = "StoreNotAvailable", [0x2014] = "SpecificationByFormatUnsupported",
  [0x2015] = "NoValidObjectInfo", [0x2016] = "InvalidCodeFormat",
  [0x2017] = "UnknownVendorCode", [0x2018] = "CaptureAlreadyTerminated",
  [0x2019] = "DeviceBusy", [0x201A] = "InvalidParentObject",
  [0x201B] = "InvalidDevicePropFormat", [0x201C] = "InvalidDevicePropValue",
  [0x201D] = "InvalidParameter", [0x201E] = "SessionAlreadyOpen",
  [0x201F] = "TransactionCancelled", [0x2020] = "SpecificationOfDestinationUnsupported",
  [0x2021] = "InvalidEnumHandle", [0x2022] = "NoStreamEnabled", [0x2023] = "InvalidDataSet",
}

local events = {
  [0x4000] = "Undefined", [0x4001] = "CancelTransaction", [0x4002] = "ObjectAdded",
  [0x4003] = "ObjectRemoved", [0x4004] = "StoreAdded", [0x4005] = "StoreRemoved",
  [0x4006] = "DevicePropChanged", [0x4007] = "ObjectInfoChanged",
  [0x4008] = "DeviceInfoChanged", [0x4009] = "RequestObjectTransfer", [0x400A] = "StoreFull",
  [0x400B] = "DeviceReset", [0x400C] = "StorageInfoChanged", [0x400D] = "CaptureComplete",
  [0x400E] = "UnreportedStatus", [0xC108] = "Panasonic ObjectStored",
}

local properties = {
  [0x5001] = "BatteryLevel", [0x5002] = "FunctionalMode", [0x5003] = "ImageSize",
  [0x5004] = "CompressionSetting", [0x5005] = "WhiteBalance", [0x5006] = "RGBGain",
  [0x5007] = "FNumber", [0x5008] = "FocalLength", [0x5009] = "FocusDistance",
  [0x500A] = "FocusMode", [0x500B] = "ExposureMeteringMode", [0x500C] = "FlashMode",
  [0x500D] = "ExposureTime", [0x500E] = "ExposureProgramMode", [0x500F] = "ExposureIndex",
  [0x5010] = "ExposureBiasCompensation", [0x5011] = "DateTime", [0x5012] = "CaptureDelay",
  [0x5013] = "StillCaptureMode", [0x5014] = "Contrast", [0x5015] = "Sharpness",
  [0x5016] = "DigitalZoom", [0x5017] = "EffectMode", [0x5018] = "BurstNumber",
  [0x5019] = "BurstInterval", [0x501A] = "TimelapseNumber", [0x501B] = "TimelapseInterval",
  [0x501C] = "FocusMeteringMode", [0x501D] = "UploadURL", [0x501E] = "Artist",
  [0x501F] = "CopyrightInfo",
  [0x02000021] = "Panasonic ISO", [0x02000031] = "Panasonic ShutterSpeed",
  [0x02000041] = "Panasonic Aperture", [0x02000081] = "Panasonic DriveMode",
}

-- Operations whose first parameter (or, for a Panasonic write, the first
-- word of the data) is a property code.
local property_operations = {
  [0x1014] = true, [0x1015] = true, [0x1016] = true, [0x1017] = true,
  [0x9108] = true, [0x9402] = true, [0x9403] = true,
}

local f = {
  length = ProtoField.uint32("ptpusb.length", "Container length", base.DEC),
  type = ProtoField.uint16("ptpusb.type", "Container type", base.DEC, container_types),
  operation = ProtoField.uint16("ptpusb.operation", "Operation", base.HEX, operations),
  response = ProtoField.uint16("ptpusb.response", "Response", base.HEX, responses),
  event = ProtoField.uint16("ptpusb.event", "Event", base.HEX, events),
  tid = ProtoField.uint32("ptpusb.transaction_id", "Transaction ID", base.DEC),
  param = ProtoField.uint32("ptpusb.param", "Parameter", base.HEX),
  property = ProtoField.uint32("ptpusb.property", "Property", base.HEX, properties),
  payload = ProtoField.bytes("ptpusb.payload", "Payload"),
  continued = ProtoField.bytes("ptpusb.continued", "Data phase, continued"),
}
ptp.fields = f

local function name_of(table, code, width)
  return table[code] or string.format("0x%0" .. width .. "X", code)
end

-- Whether the bytes begin with a container header.
local function is_container(tvb)
  if tvb:len() < 12 then return false end
  local length = tvb(0, 4):le_uint()
  local ctype = tvb(4, 2):le_uint()
  return length >= 12 and ctype >= 1 and ctype <= 4
end

local function dissect_params(tvb, tree, code, first, count)
  local shown = {}
  for i = 0, count - 1 do
    local at = first + 4 * i
    local value = tvb(at, 4):le_uint()
    if i == 0 and property_operations[code] then
      tree:add_le(f.property, tvb(at, 4))
      shown[#shown + 1] = name_of(properties, value, 8)
    else
      tree:add_le(f.param, tvb(at, 4))
      shown[#shown + 1] = string.format("0x%08X", value)
    end
  end
  return table.concat(shown, ", ")
end

function ptp.dissector(tvb, pinfo, tree)
  if not is_container(tvb) then
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "PTP/USB"
    pinfo.cols.info = string.format("PTP data, continued (%d bytes)", tvb:len())
    tree:add(ptp, tvb()):add(f.continued, tvb())
    return tvb:len()
  end
  local length = tvb(0, 4):le_uint()
  local ctype = tvb(4, 2):le_uint()
  local code = tvb(6, 2):le_uint()
  local here = math.min(length, tvb:len())
  local sub = tree:add(ptp, tvb(0, here))
  sub:add_le(f.length, tvb(0, 4))
  sub:add_le(f.type, tvb(4, 2))
  local text
  if ctype == 1 then
    sub:add_le(f.operation, tvb(6, 2))
    sub:add_le(f.tid, tvb(8, 4))
    local params = dissect_params(tvb, sub, code, 12, math.floor((here - 12) / 4))
    text = "Command " .. name_of(operations, code, 4) .. "(" .. params .. ")"
  elseif ctype == 2 then
    sub:add_le(f.operation, tvb(6, 2))
    sub:add_le(f.tid, tvb(8, 4))
    if here > 12 then sub:add(f.payload, tvb(12, here - 12)) end
    text = string.format("Data of %s, %d bytes", name_of(operations, code, 4), length - 12)
    if (code == 0x9403 or code == 0x9402) and here >= 16 then
      sub:add_le(f.property, tvb(12, 4))
      text = text .. " (" .. name_of(properties, tvb(12, 4):le_uint(), 8) .. ")"
    end
  elseif ctype == 3 then
    sub:add_le(f.response, tvb(6, 2))
    sub:add_le(f.tid, tvb(8, 4))
    local params = dissect_params(tvb, sub, 0, 12, math.floor((here - 12) / 4))
    text = "Response " .. name_of(responses, code, 4) .. (params ~= "" and "(" .. params .. ")" or "")
  else
    sub:add_le(f.event, tvb(6, 2))
    sub:add_le(f.tid, tvb(8, 4))
    local params = dissect_params(tvb, sub, 0, 12, math.floor((here - 12) / 4))
    text = "Event " .. name_of(events, code, 4) .. "(" .. params .. ")"
  end
  pinfo.cols.protocol = "PTP/USB"
  pinfo.cols.info = text
  sub:append_text(": " .. text)
  return tvb:len()
end

-- The still-image class (6) on bulk and interrupt pipes, as the recorded
-- descriptors tell Wireshark; captures without them are recognised by
-- their containers.
DissectorTable.get("usb.bulk"):add(6, ptp)
DissectorTable.get("usb.interrupt"):add(6, ptp)

local function heuristic(tvb, pinfo, tree)
  if not is_container(tvb) then return false end
  ptp.dissector(tvb, pinfo, tree)
  return true
end
ptp:register_heuristic("usb.bulk", heuristic)
