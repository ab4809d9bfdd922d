// Resource ids of the executable. They are plain macros because the resource compiler reads
// this file too, and it takes only preprocessor definitions from it.
#ifndef ZELTAVO_RESOURCES_RESOURCE_H
#define ZELTAVO_RESOURCES_RESOURCE_H

#define IDS_APP_TITLE 103
#define IDI_ZELTAVO 107
#define IDC_ZELTAVO 109

#endif  // ZELTAVO_RESOURCES_RESOURCE_H
