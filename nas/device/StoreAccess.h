#pragma once

#include <string>
#include <utility>

// The appliance's store folders take writes only while its access helper
// has them open: $ZYLOR_BINDIR/zylor-conf-access, run with "enable" or
// "disable", the area's number and the number below it ("1" "0" for the
// store, "2" "1" for the alternate store). Every writer of a store folder
// goes through here: the configuration store on the main thread and a
// backup's marks on its own thread.
//
// Any thread. Opens of one area are counted process-wide: the helper is
// run with "enable" by the first and with "disable" by the last, so one
// writer's "disable" never shuts the folder under another's write.
class StoreAccess {
public:
    static const char kHelperName[];

    // The helper's path: $ZYLOR_BINDIR/zylor-conf-access when anything of
    // that name is there; "" otherwise (the folders are then always open).
    static std::string helperPath();

    // Why a store folder refused a write that failed with error, as the
    // user is told it: "the device's store is full", and the like.
    static std::string refusal(int error);

    explicit StoreAccess(std::string helper) : mHelper(std::move(helper)) {}

    void open(int area);
    void close(int area);
    const std::string& helper() const { return mHelper; }

    // An area open for the life of the scope.
    class Scope {
    public:
        Scope(StoreAccess& access, int area) : mAccess(access), mArea(area) { mAccess.open(mArea); }
        ~Scope() { mAccess.close(mArea); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StoreAccess& mAccess;
        int mArea;
    };

private:
    void run(const char* action, int area);

    std::string mHelper;  // "" when the appliance has none
};
