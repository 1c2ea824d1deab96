// The texts both front-ends show: the window in its title, status line,
// progress bar and boxes, the command line on the terminal. The texts are the
// device tool's own and are shown as they stand (leading blanks included);
// those it has only in Chinese get an English line beside them on the
// terminal (ZK_Text_english).
//
// The version check's status texts are the network layer's own (net/version.h),
// since its parser leaves them; the package download's are in appcore/fetch.h.
#pragma once

// The window's title and the device status.
inline constexpr char ZK_TEXT_TITLE[] = "Update Tool";
inline constexpr char ZK_TEXT_NO_HARDWARE[] = "   No hardware connected!";
inline constexpr char ZK_TEXT_CONNECTING[] = "   GPS Connecting...";
inline constexpr char ZK_TEXT_CONNECTED[] = "   GPS Connected";
inline constexpr char ZK_TEXT_VERSION_PREFIX[] = "   V:";
// Ours: attached, but the last information read lost a reply.
inline constexpr char ZK_TEXT_READ_INCOMPLETE[] = "   GPS Not Read Completely";
// Ours: the title of boxes given no caption (the application's).
inline constexpr char ZK_TEXT_APP_TITLE[] = "Update";

// Ours: what the status line tells the user to do about the device.
inline constexpr char ZK_TEXT_HINT_PLUG[] = "Plug the device in; it appears here.";
inline constexpr char ZK_TEXT_HINT_DISK_FORM[] =
    "The device is switching from its disk form; it is back in a moment.";
inline constexpr char ZK_TEXT_HINT_REREAD[] =
    "The device did not answer every read; Update and Setting read it again.";
// Followed by the node, then ZK_TEXT_HINT_ACCESS_FIX.
inline constexpr char ZK_TEXT_HINT_ACCESS[] = "No permission to open ";
inline constexpr char ZK_TEXT_HINT_ACCESS_FIX[] =
    ": install the udev rule 70-korvana.rules, then plug the device in again.";
// Followed by the device's client, then ZK_TEXT_HINT_OTHER_CLIENT_END.
inline constexpr char ZK_TEXT_HINT_OTHER_CLIENT[] = "This device belongs to another client (";
inline constexpr char ZK_TEXT_HINT_OTHER_CLIENT_END[] = "); this tool does not update it.";

// The update's final texts and its boxes' caption.
inline constexpr char ZK_TEXT_OPEN_FAILED[] = "Open update file failed!";
inline constexpr char ZK_TEXT_UPDATE_FAILED[] = "Update Failed!";
inline constexpr char ZK_TEXT_GPS_TOO_LARGE[] = "Error!The gps data is too large!";
inline constexpr char ZK_TEXT_NO_SOUND[] = "Error!No sound found!";
inline constexpr char ZK_TEXT_NO_OLED[] = "Error!No OLED data found!";
inline constexpr char ZK_TEXT_SUCCESS[] = "Update Successfully!";
inline constexpr char ZK_TEXT_UPDATING[] = "updating";
// Ours: the steps an update takes around its write when asked to.
inline constexpr char ZK_TEXT_BACKING_UP[] = "Reading the whole flash into the backup";
inline constexpr char ZK_TEXT_VERIFYING[] = "Reading back what was written";
inline constexpr char ZK_TEXT_CAPTION[] = "Update Tool";
// Ours: added to a failure's cause once the write had begun.
inline constexpr char ZK_TEXT_NEEDS_UPDATE[] =
    "The device was written in part: give it a new update before it is used.";

// The settings button and dialog.
inline constexpr char ZK_TEXT_SETTING_TITLE[] = "Setting";
inline constexpr char ZK_TEXT_NOT_INITIALISED[] =
    "Please start the machine to initialization parameter!!!!!";
// Ours: what that refusal asks of the user, in plain words.
inline constexpr char ZK_TEXT_NOT_INITIALISED_HELP[] =
    "The device's settings were reset (an update does that). Switch the device on once so "
    "that it sets them up, then connect it again.";
inline constexpr char ZK_TEXT_UPGRADE_TOOL[] = "Please upgrade the current update tool!";
inline constexpr char ZK_TEXT_RADAR_UNKNOWN[] = "Can not identify the radar type,will use the "
                                                "default configuration, are you sure continue?";
inline constexpr char ZK_TEXT_CONFIG_SUCCESS[] = "Configuration success!";
// Ours: the device did not take or keep what was written.
inline constexpr char ZK_TEXT_CONFIG_FAILED[] = "Configuration failed!";
inline constexpr char ZK_TEXT_ENTER_INTEGER[] = "请输入一个整数。";
inline constexpr char ZK_TEXT_APN_ERROR[] = "APN设置出错！";
inline constexpr char ZK_TEXT_USER_ERROR[] = "用户名出错！";
inline constexpr char ZK_TEXT_PASSWORD_ERROR[] = "密码出错！";
inline constexpr char ZK_TEXT_SERVER_ERROR[] = "服务器出错！";
inline constexpr char ZK_TEXT_PORT_ERROR[] = "端口出错！";

// The province dialog.
inline constexpr char ZK_TEXT_PROVINCE_CAPTION[] = "省份选择";
inline constexpr char ZK_TEXT_PROVINCE_TOO_LARGE[] = "选择的省份数据已超过设备可保存大小。";
inline constexpr char ZK_TEXT_PROVINCE_AT_LEAST_ONE[] = "至少需选择一个省数据！";

// The information dump and the server-data copy.
inline constexpr char ZK_TEXT_WRITE_OK[] = "Write Ok!";
inline constexpr char ZK_TEXT_WRITE_ERROR[] = "Write Error!";

// The English line for a text the tool has only in Chinese; empty for any
// other text (none included).
const char* ZK_Text_english(const char* text);
