/** The Dictionary page's place in the dashboard; its views join it here. */
import { BookOpen } from 'lucide-react';
import { DashboardPage, DashboardPageHeader } from '../blocks';

export default function DictionaryView() {
  return (
    <DashboardPage>
      <DashboardPageHeader icon={<BookOpen />} title="Dictionary" />
    </DashboardPage>
  );
}
