#pragma once
// Installs the folder scan's test seams for one test and removes them at its end.

#include "intake/addfolder.h"

#include <functional>

class ScanHooks
{
public:
    ScanHooks() = default;
    ScanHooks(const ScanHooks &) = delete;
    ScanHooks &operator=(const ScanHooks &) = delete;
    ~ScanHooks()
    {
        lq::intake::testing::setAttributeHook({});
        lq::intake::testing::setListingHook({});
    }
    void attributes(std::function<int(const QString &, int)> hook)
    {
        lq::intake::testing::setAttributeHook(std::move(hook));
    }
    void listing(std::function<void(const QString &)> hook)
    {
        lq::intake::testing::setListingHook(std::move(hook));
    }
};
