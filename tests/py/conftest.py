import pytest

import _vor


@pytest.fixture
def vor():
    return _vor
