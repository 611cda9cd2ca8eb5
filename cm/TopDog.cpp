/*
 * Ties a step to its top dog for the object's lifetime, through a counted reference and the step's
 * _top_dog back pointer.
 */
#include "cm/TopDog.h"

#include "cm/ResourceUpdatingContainer.h"
#include "cm/cmStep.h"

TopDog::TopDog(cmStep *s) : _step(s) {
    start_time = 0;
    usage.setReal(0, virtual_spaces()->count - 1);
    if (_step != nullptr) {
        _step->_top_dog = this;
        _step->get_ref("TopDog");
    }
}

TopDog::~TopDog() {
    if (_step != nullptr) {
        // Another TopDog may have taken over the step since; its link must stay.
        if (_step->_top_dog == this) _step->_top_dog = nullptr;
        _step->rel_ref("TopDog");
    }
}

long TopDog::expectedEndTime() {
    return _step != nullptr ? _step->expectedEndTime(getStartTime()) : getStartTime();
}

int TopDog::isTopDog() const { return _step != nullptr && _step->_top_dog == this ? 1 : 0; }

ResourceUpdatingContainer *TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, 1);
}
