#pragma once
// The shell's seam on the process-wide publish coordinator: made at its step of the start-up
// (which also puts the dock badge on the launcher entry), and asked at quit when its cancel
// with the service has settled.
//
// Thread-safety: main thread only, like the seam.
#include "Shell/AppSeams.h"

namespace korvel {

class SharedPublishCoordinator : public PublishCoordinatorSeam {
public:
    void createSharedInstance() override;
    void whenCancelSettled(std::function<void()> done) override;
    // Looks every 50 ms on the main queue whether the coordinator has settled.
    void stopForExit(std::function<void()> done) override;
};

}  // namespace korvel
