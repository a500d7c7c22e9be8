/**
 * The Settings page as far as it is built: the appearance. The page's
 * other sections join it here.
 */
import { Settings } from 'lucide-react';
import { useTheme } from '../../theme/ThemeProvider';
import { THEMES } from '../../theme/themes';
import { OptionCard } from '../../ui/OptionCard';
import { Card, DashboardPage, DashboardPageHeader, DashboardSectionHeader } from '../blocks';

export default function SettingsView() {
  const { theme, setTheme } = useTheme();
  return (
    <DashboardPage>
      <DashboardPageHeader icon={<Settings />} title="Settings" />
      <Card className="p-3.5">
        <DashboardSectionHeader title="Appearance" />
        <div className="grid grid-cols-2 gap-2">
          {THEMES.map((definition) => (
            <OptionCard key={definition.id} selected={theme === definition.id} onClick={() => setTheme(definition.id)}>
              <span className="mb-2 flex gap-1">
                {Object.values(definition.preview).map((colour) => (
                  <span key={colour} className="size-3 rounded-full border border-block-stroke" style={{ background: colour }} />
                ))}
              </span>
              <span className="block text-row-title font-semibold">{definition.label}</span>
              <span className="block text-caption text-text-secondary">{definition.description}</span>
            </OptionCard>
          ))}
        </div>
      </Card>
    </DashboardPage>
  );
}
