#include "cm/TopDog.h"

#include "cm/ResourceUpdatingContainer.h"
#include "cm/cmStep.h"

TopDog::TopDog(cmStep *s) : step(s) {
    start_time = 0;
    usage.setReal(0, virtual_spaces()->count - 1);
    if (step != nullptr) {
        step->_top_dog = this;
        step->get_ref("TopDog");
    }
}

TopDog::~TopDog() {
    if (step != nullptr) {
        if (step->_top_dog == this) step->_top_dog = nullptr;
        step->rel_ref("TopDog");
    }
}

long TopDog::expectedEndTime() {
    return step != nullptr ? step->expectedEndTime(getStartTime()) : getStartTime();
}

ResourceUpdatingContainer *TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, 1);
}
