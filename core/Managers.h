// The global managers: one object per subsystem, built before the kernel runs, never destroyed.
#pragma once

#include "Comm.h"
#include "ConfigFile.h"
#include "DiagnosticsFile.h"
#include "Directory.h"
#include "DiscoverProbe.h"
#include "FileSystem_SD.h"
#include "FynDisplay.h"
#include "FynEnet.h"
#include "LogManager.h"
#include "Notifications.h"
#include "Peripheral.h"
#include "PlaylistManager.h"
#include "ScheduleManager.h"
#include "StatusFile.h"
#include "SystemFile.h"
#include "SystemManager.h"
#include "ThermalDimmingManager.h"
#include "TraceRoute.h"
#include "WebClientManager.h"

// Declares the objects through which the subsystems reach one another. They are all defined in
// Managers.cpp, because C++ fixes the order of construction only within one source file. An object
// added here needs its definition there as well, and its place in that list decides which of the
// others are already built when its constructor runs.
extern CDiscoverProbe m_DiscoverProbe;
extern CThermalDimmingManager g_ThermalDimmingManager;
extern CFileSystem_SD g_FileSystem_SD;
extern CWebClientManager g_WebClientManager;
extern CLogManager g_Log;
extern CPeripheral g_Peripheral;
extern CPlaylistManager g_PlaylistManager;
extern CFynDisplay g_Display;
extern CComm g_Comm;
extern CScheduleManager g_ScheduleManager;
extern CStatusFile g_StatusFile;
extern CConfigFile g_ConfigFile;
extern CFynEnet g_Enet;
extern CNotifications g_DiagDB;
extern CDiagnosticsFile g_DiagnosticsFile;
extern CDirectory g_DirectoryFile;
extern CSystemFile g_SystemFile;
extern CTraceRoute g_TraceRoute;
extern CSystemManager g_SystemManager;
