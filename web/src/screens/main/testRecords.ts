// Records for the main window's tests, with every field a backend answer carries.
import type { DeviceInfo } from "../../bridge/records";

export const dev = (udid: string, o: Partial<DeviceInfo> = {}): DeviceInfo => ({
  udid,
  connection: "usb",
  name: null,
  product_type: null,
  product_version: null,
  paired: false,
  ...o,
});
